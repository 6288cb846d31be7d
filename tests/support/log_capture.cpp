#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace korvane::testing {

struct LogCapture::Shared {
  mutable std::mutex mu;
  std::vector<std::pair<spdlog::level::level_enum, std::string>> messages;
};

namespace {
class Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Sink(std::shared_ptr<LogCapture::Shared> s) : shared_(std::move(s)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(shared_->mu);
    shared_->messages.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::Shared> shared_;
};
}  // namespace

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<Sink>(shared_));
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mu);
  std::vector<std::string> out;
  for (const auto& [level, text] : shared_->messages) {
    auto name = spdlog::level::to_string_view(level);
    out.push_back(std::string(name.data(), name.size()) + ": " + text);
  }
  return out;
}

std::size_t LogCapture::count(std::string_view prefix) const {
  std::lock_guard lock(shared_->mu);
  std::size_t n = 0;
  for (const auto& m : shared_->messages) n += m.second.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace korvane::testing
