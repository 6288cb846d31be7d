#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/logging.hpp"

namespace korvane::testing {

namespace {

// One sink added to the logger once and never removed (tasks on other
// threads may still log after a capture ends); captures attach to it.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void attach(std::vector<std::string>* target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  void detach(std::vector<std::string>* target) {
    std::lock_guard lock(mutex_);
    std::erase(targets_, target);
  }
  std::vector<std::string> copy(const std::vector<std::string>* target) {
    std::lock_guard lock(mutex_);
    return *target;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto level = spdlog::level::to_string_view(msg.level);
    std::string line = std::string(level.data(), level.size()) + " " +
                       std::string(msg.payload.data(), msg.payload.size());
    for (auto* t : targets_) t->push_back(line);
  }
  void flush_() override {}

 private:
  std::vector<std::vector<std::string>*> targets_;
};

CaptureSink& shared_sink() {
  static auto* sink = [] {
    logging::install();
    auto s = std::make_shared<CaptureSink>();
    auto logger = spdlog::default_logger();
    logger->sinks().push_back(s);
    logger->set_level(spdlog::level::trace);
    return new std::shared_ptr<CaptureSink>(s);
  }();
  return **sink;
}

}  // namespace

struct LogCapture::Impl {
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) { shared_sink().attach(&impl_->lines); }

LogCapture::~LogCapture() { shared_sink().detach(&impl_->lines); }

std::vector<std::string> LogCapture::lines() const { return shared_sink().copy(&impl_->lines); }

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace korvane::testing
