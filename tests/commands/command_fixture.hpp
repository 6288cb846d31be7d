// Shared set-up of the command tests: a headless shell whose command handler
// is a dispatcher over a command table, a temporary HOME, and a responder that
// records the one answer of an invocation.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "commands/commands.hpp"
#include "platform/headless.hpp"
#include "platform/page_access.hpp"
#include "support/headless_loop.hpp"
#include "support/temp_dir.hpp"

namespace korvane::testing {

// Records every answer of one invocation (there must be exactly one).
class RecordingResponder : public platform::Responder {
 public:
  struct Answer {
    bool ok = false;
    json::Value value;  // the result, or the error text
    std::string text;   // a result's JSON text as the page receives it
  };

  void resolve(json::Value value) override {
    std::string text = json::dump(value);
    add({true, std::move(value), std::move(text)});
  }
  void resolve_text(std::string json_text) override {
    auto node = json::parse(json_text);
    if (!node) ADD_FAILURE() << "a result that is no JSON: " << json_text;
    add({true, node ? json::to_tree(*node) : json::Value(), std::move(json_text)});
  }
  void reject(json::Value error) override { add({false, std::move(error), {}}); }

  // Waits for the first answer (generous limit for a loaded machine).
  Answer wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !answers_.empty(); })) {
      ADD_FAILURE() << "no answer";
      return {false, json::Value("<no answer>"), {}};
    }
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  void add(Answer a) {
    {
      std::lock_guard lock(mu_);
      answers_.push_back(std::move(a));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// The text of an error answer ("" and a test failure for a result).
inline std::string error_text(const RecordingResponder::Answer& a) {
  if (a.ok) {
    ADD_FAILURE() << "expected an error, got " << json::dump(a.value);
    return "";
  }
  return a.value.is_string() ? a.value.get<std::string>() : json::dump(a.value);
}

inline json::Value result_of(const RecordingResponder::Answer& a) {
  if (!a.ok) ADD_FAILURE() << "expected a result, got the error " << json::dump(a.value);
  return a.value;
}

// A temporary HOME for the life of the object.
class TempHome {
 public:
  TempHome() {
    if (const char* h = ::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path config_dir() const { return dir_.path() / ".korvane"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// A headless shell whose handler dispatches through `table` (the built-in
// table when none is given); invocations go through the shell's own path.
class CommandShell {
 public:
  explicit CommandShell(const commands::CommandTable* table = nullptr)
      : loop_({}, make_builder(table)) {}

  platform::AppHandle app() { return loop_.handle(); }
  std::shared_ptr<platform::HeadlessApp> shell() { return loop_.shell(); }

  // Sends one invocation from `window` showing the page at `origin` (the
  // built-in main page unless given); the responder records its answer.
  std::shared_ptr<RecordingResponder> send(std::string name, json::Value args,
                                           std::optional<std::string> raw_body = std::nullopt,
                                           std::string window = "main",
                                           std::string origin = platform::embedded_page_url("index.html")) {
    auto responder = std::make_shared<RecordingResponder>();
    platform::Invocation inv;
    inv.command = std::move(name);
    inv.args = std::move(args);
    inv.raw_body = std::move(raw_body);
    inv.window = std::move(window);
    inv.origin = std::move(origin);
    inv.responder = responder;
    loop_.shell()->simulate_invoke(std::move(inv));
    return responder;
  }
  // Sends and waits for the answer.
  RecordingResponder::Answer invoke(std::string name, json::Value args) {
    return send(std::move(name), std::move(args))->wait();
  }

 private:
  static platform::ShellBuilder make_builder(const commands::CommandTable* table) {
    platform::ShellBuilder b;
    if (table) {
      b.command_dispatcher = [table](const platform::AppHandle& app, platform::Invocation inv) {
        return commands::dispatch(*table, app, std::move(inv));
      };
    } else {
      b.command_dispatcher = command_dispatcher;
    }
    return b;
  }
  HeadlessLoop loop_;
};

}  // namespace korvane::testing
