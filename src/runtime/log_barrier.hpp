// A flush barrier for a session's log writer: a marker sent through the log
// queue behind everything queued so far. The writer's file layer recognises
// it, writes nothing for it and acknowledges it, so whoever waits knows that
// every earlier event is in events.jsonl.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "events/events.hpp"
#include "events/logs.hpp"

namespace korvane::runtime {

class LogBarrier {
 public:
  // Registers the log file at `path`; the session's log writer must be
  // started with `file_layer()`.
  explicit LogBarrier(std::filesystem::path path);
  ~LogBarrier();
  LogBarrier(const LogBarrier&) = delete;
  LogBarrier& operator=(const LogBarrier&) = delete;

  // The file layer that recognises barrier markers (the real file system
  // otherwise).
  static events::logs::FileLayer& file_layer();

  // Sends a marker through `log_tx` and waits for the writer to reach it, at
  // most `limit`. False when the limit passed or the writer is gone.
  boost::asio::awaitable<bool> flush(events::logs::LogSender& log_tx, std::chrono::milliseconds limit);

  struct State;

 private:
  std::filesystem::path path_;
  std::shared_ptr<State> state_;
};

}  // namespace korvane::runtime
