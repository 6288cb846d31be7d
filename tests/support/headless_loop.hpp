// A headless shell whose loop runs on its own thread for the test's life.
#pragma once

#include <memory>
#include <thread>

#include "app/lib.hpp"
#include "platform/headless.hpp"

namespace korvane::testing {

class HeadlessLoop {
 public:
  explicit HeadlessLoop(platform::HeadlessOptions opts = {}, platform::ShellBuilder builder = {}) {
    opts.handle_signals = false;
    app_ = std::make_unique<platform::HeadlessApplication>(std::move(builder), build_context(), opts);
    loop_ = std::thread([this] { code_ = app_->run(nullptr); });
    app_->headless()->sync();
  }
  ~HeadlessLoop() {
    if (loop_.joinable()) {
      app_->headless()->request_exit(0);
      loop_.join();
    }
  }
  // Waits for the loop to end (after an exit request); its exit code.
  int join() {
    if (loop_.joinable()) loop_.join();
    return code_;
  }
  platform::AppHandle handle() { return app_->handle(); }
  std::shared_ptr<platform::HeadlessApp> shell() { return app_->headless(); }

 private:
  std::unique_ptr<platform::HeadlessApplication> app_;
  std::thread loop_;
  int code_ = -1;
};

}  // namespace korvane::testing
