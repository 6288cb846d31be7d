// The final reports of the daemon's tasks, each delivered once.
//
// A report goes out at once. One the backend does not take is kept in the
// outbox folder (one private file per task id, written atomically before the
// first attempt, so a quit or a crash loses nothing) and sent again with a
// growing gap, also after a restart of the app, until the backend takes it
// (2xx) or answers that it never will (any other 4xx but 401/403, 408 and
// 429: the same report cannot fare better). A lost sign-in (401/403, or no
// token held) keeps it until the next sign-in (`wake`); a report made for
// another server than the one configured now waits for that server; 408,
// 429, 5xx and a failed transport keep it on its gap.
//
// Once per app run: an id whose report was delivered, or is kept or under
// way, is not reported again. A refusal of a task that never started here
// (slot full, no binding, the device stopped) is reported once as well, but
// a later offer of that id is a new dispatch: its outcome may be reported.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/device_endpoints.hpp"
#include "backend/task_sink.hpp"
#include "base/async.hpp"
#include "base/error.hpp"

namespace korvane::backend {

// The gaps between the attempts of a kept report; tests shrink them.
struct OutboxLimits {
  std::chrono::milliseconds first_gap{2000};  // after the first failed attempt
  std::chrono::milliseconds max_gap{300000};  // each gap doubles up to this
};

// What a report says: how a task that ran here ended, or that one offered to
// this device was not started.
enum class ReportKind { outcome, refusal };

// What became of a report handed over.
enum class Delivery {
  delivered,  // the backend took it
  kept,       // not taken yet: it is sent again later
  refused,    // the backend will never take it (or the id cannot be sent)
  duplicate,  // this app run has reported the task already: not sent
};

struct SendOutcome {
  Delivery delivery = Delivery::delivered;
  std::optional<Error> error;  // the failed attempt's error (kept, refused)
};

class ReportOutbox : public std::enable_shared_from_this<ReportOutbox> {
 public:
  // `folder` none: kept in memory only. `server` tells the configured server
  // (none: not checked). Retries run on `executor` while the outbox is held;
  // one let go of stops sending (its folder keeps what it kept).
  static std::shared_ptr<ReportOutbox> create(boost::asio::any_io_executor executor, std::shared_ptr<TaskHttpSink> sink,
                                              std::optional<std::filesystem::path> folder,
                                              std::function<std::string()> server, OutboxLimits limits = {});
  ~ReportOutbox();

  // Takes the reports an earlier run left in the folder (once; later calls
  // return at once) and starts sending them.
  boost::asio::awaitable<void> load();
  // The same, done on the calling thread (blocking file reads).
  void load_now();

  // Takes `task_id` for a report of `kind`: false when a report of it is kept
  // or under way, or its outcome was reported in this app run.
  bool reserve(const std::string& task_id, ReportKind kind);
  // Sends the report of a reserved id once now (its summary redacted); a
  // report not taken is kept for later.
  boost::asio::awaitable<SendOutcome> send(std::string task_id, TaskReport report);
  // `reserve`, then `send`; `duplicate` when the id cannot be reserved.
  boost::asio::awaitable<SendOutcome> submit(std::string task_id, TaskReport report,
                                             ReportKind kind = ReportKind::outcome);

  // Whether a task offered again must be left alone: its outcome was
  // reported in this app run, or a report of it is kept or under way.
  bool settled(const std::string& task_id);
  // Whether any report of the task was given in this app run (or is kept).
  bool reported(const std::string& task_id);
  // How many reports are kept and not yet settled (one being sent again
  // included).
  std::size_t kept() const;
  // Whether a report is reserved or under way (its file's upkeep included).
  bool sending() const;

  // A sign-in: the reports kept for the lack of one (or for this server) go
  // now.
  void wake();

 private:
  ReportOutbox() = default;

  struct Kept {
    TaskReport report;
    ReportKind kind = ReportKind::outcome;
    std::string server;
    std::chrono::milliseconds gap{0};
    std::chrono::steady_clock::time_point due;
    bool waits_for_sign_in = false;  // or for its server
    int attempts = 0;
  };
  enum class Answer { taken, never, later, sign_in };

  boost::asio::awaitable<std::pair<Answer, std::optional<Error>>> attempt(const std::string& task_id,
                                                                         const TaskReport& report,
                                                                         const std::string& server);
  boost::asio::awaitable<void> load_kept();
  boost::asio::awaitable<SendOutcome> send_once(std::string task_id, TaskReport report);
  static boost::asio::awaitable<SendOutcome> duplicate();
  static boost::asio::awaitable<void> pump(std::weak_ptr<ReportOutbox> weak);
  // Whether a pump must start (then marked as running); once the lock is
  // released `start_or_wake_pump` starts it, or else wakes the running one.
  bool claim_pump_locked();
  void start_or_wake_pump(bool start, async::CancellationToken woken);
  void keep_locked(const std::string& task_id, Kept entry, Answer answer);
  std::optional<std::filesystem::path> file_of(const std::string& task_id) const;
  void store(const std::string& task_id, const Kept& entry) const;
  void forget_file(const std::string& task_id) const;
  boost::asio::awaitable<void> forget(std::string task_id);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<TaskHttpSink> sink_;
  std::optional<std::filesystem::path> folder_;
  std::function<std::string()> server_;
  OutboxLimits limits_;

  mutable std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, ReportKind> done_;      // delivered, or refused for good
  std::map<std::string, ReportKind> reserved_;  // a send under way
  std::map<std::string, Kept> kept_;
  bool pumping_ = false;
  bool resending_ = false;  // the pump is sending a kept report again
  async::CancellationToken woken_;  // cancelled to wake the pump
};

}  // namespace korvane::backend
