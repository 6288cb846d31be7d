#include "support/log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging.hpp"

namespace korvane::testing {

namespace {
class VectorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                 spdlog::level::to_string_view(msg.level).size()) +
                     " " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};
}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<VectorSink> sink = std::make_shared<VectorSink>();
  spdlog::level::level_enum old_level;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
  logging::install();
  auto logger = spdlog::default_logger();
  impl_->old_level = logger->level();
  logger->set_level(spdlog::level::trace);
  logger->sinks().push_back(impl_->sink);
}

LogCapture::~LogCapture() {
  auto logger = spdlog::default_logger();
  auto& sinks = logger->sinks();
  std::erase(sinks, impl_->sink);
  logger->set_level(impl_->old_level);
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->lines(); }

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace korvane::testing
