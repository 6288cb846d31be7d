/*
 * Delivers each report by moving its task id between three maps guarded by `mu_`: `reserved_`
 * while a send is under way, `kept_` while it waits for another try, `done_` once it is settled.
 * `submit` reserves the id, and `send_once` writes the file, makes the first attempt and then
 * either settles the report or keeps it. A single `pump` coroutine takes the earliest due entry
 * out of `kept_`, tries it again and puts it back or settles it. `load_now` feeds the same map
 * from the folder. The mutex is not held across an await, and file work in the coroutines goes to
 * the blocking pool.
 */
#include "backend/report_outbox.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/api_error.hpp"
#include "base/fsutil.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/redact.hpp"

namespace korvane::backend {
namespace {

constexpr std::string_view kOutboxLog = "korvane_lib::backend";

// Runs `work` (a coroutine of the outbox) with the outbox held: one spawned
// and left to itself may outlive the daemon that began it.
template <class T>
boost::asio::awaitable<T> held(std::shared_ptr<ReportOutbox> outbox, boost::asio::awaitable<T> work) {
  (void)outbox;
  // The coroutine frame owns the `outbox` parameter until `work` has finished; `work` itself is a
  // member coroutine that holds only a raw `this`.
  co_return co_await std::move(work);
}

// One kept report as its file holds it.
struct StoredReport {
  // `store` fills this struct by position, so the order of the members must match the initializer
  // there.
  std::string task_id;
  std::string server;
  ReportKind kind = ReportKind::outcome;
  TaskReport report;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("task_id", s.task_id);
    f("server", s.server);
    f("kind", s.kind);
    f("report", s.report);
  }
};

constexpr std::string_view kFileSuffix = ".json";

}  // namespace
}  // namespace korvane::backend

// Must be declared before `store` and `load_now`, the first code to instantiate the JSON form of
// ReportKind. The names stand in the order of the enumerators.
template <>
struct korvane::json::EnumNames<korvane::backend::ReportKind> {
  static constexpr std::array<std::string_view, 2> names = {"outcome", "refusal"};
};

namespace korvane::backend {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// The constructor is private, so make_shared cannot be used. The outbox has to live in a
// shared_ptr because its coroutines call `shared_from_this` and `weak_from_this`. Nothing is read
// or sent here; that begins with `load` or the first report.
std::shared_ptr<ReportOutbox> ReportOutbox::create(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<TaskHttpSink> sink,
                                                   std::optional<fs::path> folder,
                                                   std::function<std::string()> server, OutboxLimits limits) {
  std::shared_ptr<ReportOutbox> box(new ReportOutbox());
  box->executor_ = std::move(executor);
  box->sink_ = std::move(sink);
  box->folder_ = std::move(folder);
  box->server_ = std::move(server);
  box->limits_ = limits;
  return box;
}

// No value means the report has no file and lives in memory only; the callers then skip their disk
// work.
std::optional<fs::path> ReportOutbox::file_of(const std::string& task_id) const {
  // The id names the file: only one that is a plain name does.
  if (!folder_ || !ids::is_safe_id(task_id)) return std::nullopt;
  return *folder_ / (task_id + std::string(kFileSuffix));
}

// A failed write is only logged: the report still goes out from memory, but would not survive a
// restart.
void ReportOutbox::store(const std::string& task_id, const Kept& entry) const {
  auto file = file_of(task_id);
  if (!file) return;
  StoredReport stored{task_id, entry.server, entry.kind, entry.report};
  auto made = fsutil::create_dirs(*folder_, fsutil::kPrivateDir);
  auto written = made ? fsutil::write_atomic(*file, json::to_text(stored),
                                             {.mode = fsutil::kPrivateFile, .sync_dir = true})
                      : made;
  if (!written) {
    logging::warn(kOutboxLog, "task_bridge: could not keep the final report on disk; it is kept until the app quits",
                  {{"task_id", task_id}, {"error", written.error().chain()}});
  }
}

void ReportOutbox::forget_file(const std::string& task_id) const {
  auto file = file_of(task_id);
  if (!file) return;
  std::error_code ec;
  // `remove` returns false when there was no file, so the folder is synced only after a real
  // deletion. Without the sync a crash could bring the file back, and the next run would send the
  // report again.
  if (fs::remove(*file, ec) && !ec) (void)fsutil::sync_dir(*folder_);
}

awaitable<void> ReportOutbox::forget(std::string task_id) {
  // Saves a trip to the blocking pool when there can be no file.
  if (!file_of(task_id)) co_return;
  auto job = [self = shared_from_this(), task_id = std::move(task_id)] {
    self->forget_file(task_id);
    return 0;
  };
  (void)co_await async::run_blocking(std::move(job));
}

void ReportOutbox::load_now() {
  {
    std::lock_guard lock(mu_);
    if (loaded_) return;
    // Set before the folder is read, so a second caller returns at once, even while the first is
    // still reading.
    loaded_ = true;
  }
  if (!folder_) return;
  std::vector<StoredReport> found;
  std::error_code ec;
  // With the error_code overloads a missing folder just skips the loop, and an error midway ends
  // it with the reports found so far.
  for (fs::directory_iterator it(*folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // is_regular_file follows links, so symlinks are ruled out first.
    if (!name.ends_with(kFileSuffix) || it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    auto text = fsutil::read_file(it->path());
    auto parsed = text ? json::from_text<StoredReport>(*text) : Result<StoredReport>(fail(text.error()));
    // A file "t1.json" must hold task id "t1". Otherwise settling the report would delete the file
    // named after its id and leave this one to be loaded again.
    const bool named_for_it = parsed && parsed->task_id + std::string(kFileSuffix) == name;
    if (!parsed || !named_for_it || !ids::is_safe_id(parsed->task_id)) {
      // Never sent, never overwritten: moved aside for a person to look at.
      auto moved = fsutil::move_aside_corrupt(it->path());
      logging::warn(kOutboxLog, "task_bridge: a kept final report does not read; moved aside",
                    {{"path", logging::outside(it->path().string())},
                     {"error", logging::outside(parsed ? std::string("its name is not its task id")
                                                       : parsed.error().chain())},
                     {"moved_to", logging::outside(moved ? moved->string() : std::string())}});
      continue;
    }
    found.push_back(std::move(*parsed));
  }
  if (found.empty()) return;
  logging::info(kOutboxLog, "task_bridge: final reports kept by an earlier run go out again",
                {{"count", found.size()}});
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  for (auto& s : found) {
    // The reading was done without the lock, so the id may have been reserved or kept meanwhile;
    // that newer report wins.
    if (reserved_.count(s.task_id) || kept_.count(s.task_id)) continue;
    Kept entry;
    entry.report = std::move(s.report);
    entry.kind = s.kind;
    entry.server = std::move(s.server);
    entry.gap = limits_.first_gap;
    // Due at once. `attempts` stays 0, so the pump's first try counts as the first one and a
    // failure gets the first gap.
    entry.due = now;
    kept_.emplace(s.task_id, std::move(entry));
  }
  const bool start = claim_pump_locked();
  async::CancellationToken woken = woken_;
  lock.unlock();
  start_or_wake_pump(start, std::move(woken));
}

awaitable<void> ReportOutbox::load() { return held(shared_from_this(), load_kept()); }

awaitable<void> ReportOutbox::load_kept() {
  {
    std::lock_guard lock(mu_);
    // Only a shortcut: `load_now` checks again under the lock, so two callers that both get past
    // this point still load once.
    if (loaded_) co_return;
  }
  auto job = [self = shared_from_this()] {
    self->load_now();
    return 0;
  };
  (void)co_await async::run_blocking(std::move(job));
}

bool ReportOutbox::reserve(const std::string& task_id, ReportKind kind) {
  load_now();  // a no-op once start-up or the first run has loaded the folder
  // Check and insertion share one lock, so of two callers with the same id only one gets it.
  std::lock_guard lock(mu_);
  if (reserved_.count(task_id) || kept_.count(task_id)) return false;
  if (auto it = done_.find(task_id); it != done_.end() && it->second == ReportKind::outcome) return false;
  reserved_[task_id] = kind;
  return true;
}

// True in exactly the cases where `reserve` would refuse, but without taking the id.
bool ReportOutbox::settled(const std::string& task_id) {
  load_now();
  std::lock_guard lock(mu_);
  if (reserved_.count(task_id) || kept_.count(task_id)) return true;
  auto it = done_.find(task_id);
  return it != done_.end() && it->second == ReportKind::outcome;
}

// Wider than `settled`: a refusal that is already done counts here too.
bool ReportOutbox::reported(const std::string& task_id) {
  load_now();
  std::lock_guard lock(mu_);
  return reserved_.count(task_id) || kept_.count(task_id) || done_.count(task_id);
}

bool ReportOutbox::sending() const {
  std::lock_guard lock(mu_);
  return !reserved_.empty();
}

std::size_t ReportOutbox::kept() const {
  std::lock_guard lock(mu_);
  // A report being sent again has left `kept_` for `reserved_`; with one waiting and one going out
  // this gives 2.
  return kept_.size() + (resending_ ? 1 : 0);
}

// Makes one try and sorts the result, changing none of the maps. The arguments are references, so
// the caller must keep them alive until the awaitable has finished; both callers hold them in
// their own frames.
awaitable<std::pair<ReportOutbox::Answer, std::optional<Error>>> ReportOutbox::attempt(const std::string& task_id,
                                                                                      const TaskReport& report,
                                                                                      const std::string& server) {
  using Out = std::pair<Answer, std::optional<Error>>;
  // A report made for another server waits for that one: it never goes to
  // a backend that did not hand out the task.
  if (server_ && server_() != server) {
    co_return Out{Answer::sign_in, Error("the configured server is not the one the task came from")};
  }
  if (!sink_) co_return Out{Answer::later, Error("no backend client")};
  auto job = sink_->report(task_id, report);  // named before it is awaited (g++ 12)
  auto sent = co_await std::move(job);
  if (sent) co_return Out{Answer::taken, std::nullopt};
  Error error = std::move(sent).error();
  auto api = find_api_error(error);
  if (!api) {
    // Not sent: a task id the path refuses never will be; a transport
    // failure may pass later.
    if (!ids::is_safe_id(task_id)) co_return Out{Answer::never, std::move(error)};
    co_return Out{Answer::later, std::move(error)};
  }
  if (api->kind == ApiError::Kind::Unauthenticated) co_return Out{Answer::sign_in, std::move(error)};
  const auto status = api->status;
  // 503, 408, 429 or a 302 give `later`; 404 or 422 give `never`, after which the callers delete
  // the file.
  if (status >= 500 || status == 408 || status == 429 || status < 400) co_return Out{Answer::later, std::move(error)};
  co_return Out{Answer::never, std::move(error)};
}

// The caller holds `mu_` and has already counted the attempt. With the default limits, a report
// that keeps getting `later` waits 2 s, 4 s, 8 s and so on to 256 s, then 300 s, because 512 s is
// cut to `max_gap`.
void ReportOutbox::keep_locked(const std::string& task_id, Kept entry, Answer answer) {
  const auto now = Clock::now();
  entry.waits_for_sign_in = answer == Answer::sign_in;
  if (entry.waits_for_sign_in) {
    // Until a sign-in wakes it; tried on the longest gap as well, should
    // the sign-in come some other way.
    entry.due = now + limits_.max_gap;
  } else {
    entry.gap = entry.attempts <= 1 ? limits_.first_gap : std::min(entry.gap * 2, limits_.max_gap);
    entry.due = now + entry.gap;
  }
  kept_[task_id] = std::move(entry);
}

awaitable<SendOutcome> ReportOutbox::send(std::string task_id, TaskReport report) {
  return held(shared_from_this(), send_once(std::move(task_id), std::move(report)));
}

awaitable<SendOutcome> ReportOutbox::send_once(std::string task_id, TaskReport report) {
  // Redacted before anything else, so the file and every attempt carry the same cleaned summary.
  if (report.result_summary) report.result_summary = redact::redact_secrets(*report.result_summary);
  Kept entry;
  {
    std::lock_guard lock(mu_);
    auto it = reserved_.find(task_id);
    entry.kind = it == reserved_.end() ? ReportKind::outcome : it->second;
  }
  entry.report = std::move(report);
  // Remembered with the report: later attempts compare it with the server configured by then.
  entry.server = server_ ? server_() : std::string();
  entry.attempts = 1;
  // On disk before the first attempt: a quit or a crash during it loses
  // nothing.
  if (file_of(task_id)) {
    // The job gets its own copy of `entry`, since the attempt below still needs the original.
    auto job = [self = shared_from_this(), task_id, entry] {
      self->store(task_id, entry);
      return 0;
    };
    (void)co_await async::run_blocking(std::move(job));
  }
  auto tried = attempt(task_id, entry.report, entry.server);  // named before it is awaited (g++ 12)
  auto [answer, error] = co_await std::move(tried);
  if (answer == Answer::taken || answer == Answer::never) {
    // The file goes while the id is still reserved. Were the id released first, a new report for
    // it could write its file and lose it to this deletion.
    auto forgetting = forget(task_id);  // named before it is awaited (g++ 12)
    co_await std::move(forgetting);
    std::lock_guard lock(mu_);
    reserved_.erase(task_id);
    done_[task_id] = entry.kind;
    co_return SendOutcome{answer == Answer::taken ? Delivery::delivered : Delivery::refused, std::move(error)};
  }
  logging::warn(kOutboxLog, "task_bridge: final report not taken; kept and sent again later",
                {{"task_id", task_id}, {"error", logging::outside(error ? error->chain() : std::string())},
                 {"waits_for_sign_in", answer == Answer::sign_in}});
  bool start = false;
  async::CancellationToken woken;
  {
    std::lock_guard lock(mu_);
    // Leaving `reserved_` and entering `kept_` happen under one lock; in between, `reserve` would
    // take the id as free.
    reserved_.erase(task_id);
    keep_locked(task_id, std::move(entry), answer);
    start = claim_pump_locked();
    woken = woken_;
  }
  start_or_wake_pump(start, std::move(woken));
  co_return SendOutcome{Delivery::kept, std::move(error)};
}

// The returned awaitable has to be run once the id is reserved, because only `send_once` releases
// it again.
awaitable<SendOutcome> ReportOutbox::submit(std::string task_id, TaskReport report, ReportKind kind) {
  // Not a coroutine itself: the id is reserved in the caller's order.
  if (!reserve(task_id, kind)) return held(shared_from_this(), duplicate());
  return send(std::move(task_id), std::move(report));
}

awaitable<SendOutcome> ReportOutbox::duplicate() { co_return SendOutcome{Delivery::duplicate, std::nullopt}; }

void ReportOutbox::wake() {
  async::CancellationToken woken;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    bool any = false;
    for (auto& [id, entry] : kept_) {
      // Reports waiting out an ordinary gap keep their due time; a sign-in does not change their
      // chances.
      if (!entry.waits_for_sign_in) continue;
      entry.due = now;
      any = true;
    }
    if (!any) return;
    woken = woken_;
  }
  // Cancelled after the lock is released, so a pump that resumes at once can take `mu_`.
  woken.cancel();
}

// Test and set under the caller's lock, so two callers cannot both start a pump. The pump clears
// `pumping_` under the same lock when it finds `kept_` empty, so a report kept after that starts a
// new one.
bool ReportOutbox::claim_pump_locked() {
  if (pumping_ || kept_.empty()) return false;
  pumping_ = true;
  return true;
}

void ReportOutbox::start_or_wake_pump(bool start, async::CancellationToken woken) {
  // Never under the lock: the pump may start at once on this thread.
  if (start) {
    boost::asio::co_spawn(executor_, pump(weak_from_this()), async::logged("report outbox"));
  } else {
    woken.cancel();  // a pump that waits for a later report looks again
  }
}

// A waiting pump holds no reference to the outbox; the cancel ends its wait, its `weak.lock()`
// then fails and it returns.
ReportOutbox::~ReportOutbox() { woken_.cancel(); }

awaitable<void> ReportOutbox::pump(std::weak_ptr<ReportOutbox> weak) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Held while it sends, not while it waits: an outbox let go of ends its
    // pump (its reports stay in the folder for the next app run).
    std::shared_ptr<ReportOutbox> self = weak.lock();
    if (!self) co_return;
    // The next report due, or the end of the pump when none is kept (an idle
    // outbox holds nothing on its executor).
    std::optional<std::pair<std::string, Kept>> next;
    Clock::time_point due;
    async::CancellationToken woken;
    {
      std::lock_guard lock(self->mu_);
      if (self->kept_.empty()) {
        self->pumping_ = false;
        co_return;
      }
      auto it = std::min_element(self->kept_.begin(), self->kept_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      due = it->second.due;
      if (due <= Clock::now()) {
        // The id passes from `kept_` to `reserved_` within this lock, so it stays taken for
        // `reserve` throughout the resend.
        next.emplace(it->first, std::move(it->second));
        self->kept_.erase(it);
        self->reserved_[next->first] = next->second.kind;
        self->resending_ = true;
      } else {
        // A new token for each wait, so a cancel from an earlier round does not end this one. It
        // is made under the lock that read `due`, so a report kept afterwards cancels this very
        // token.
        self->woken_ = async::CancellationToken();
        woken = self->woken_;
      }
    }
    if (!next) {
      // Dropped before the wait; otherwise the pump would keep the outbox alive for up to the
      // longest gap.
      self.reset();
      timer.expires_at(due);
      // Ends at the due time or on a wake, whichever comes first. Either way the loop looks for
      // the earliest report afresh, as a newer one may be due sooner.
      co_await async::on_strand(timer.async_wait(boost::asio::use_awaitable) || woken.async_wait());
      continue;
    }
    auto& [task_id, entry] = *next;
    // Counted before the attempt because `keep_locked` picks the gap from it.
    ++entry.attempts;
    auto tried = self->attempt(task_id, entry.report, entry.server);  // named before it is awaited (g++ 12)
    auto [answer, error] = co_await std::move(tried);
    if (answer == Answer::taken || answer == Answer::never) {
      // As in `send_once`, the file is removed before the id is released.
      auto forgetting = self->forget(task_id);  // named before it is awaited (g++ 12)
      co_await std::move(forgetting);
      if (answer == Answer::taken) {
        logging::info(kOutboxLog, "task_bridge: kept final report delivered",
                      {{"task_id", task_id}, {"attempts", entry.attempts}});
      } else {
        logging::warn(kOutboxLog, "task_bridge: kept final report refused for good; not sent again",
                      {{"task_id", task_id}, {"error", logging::outside(error ? error->chain() : std::string())}});
      }
      std::lock_guard lock(self->mu_);
      self->reserved_.erase(task_id);
      self->resending_ = false;
      self->done_[task_id] = entry.kind;
      continue;
    }
    logging::debug(kOutboxLog, "task_bridge: kept final report still not taken",
                   {{"task_id", task_id}, {"attempts", entry.attempts},
                    {"error", logging::outside(error ? error->chain() : std::string())}});
    std::lock_guard lock(self->mu_);
    self->reserved_.erase(task_id);
    self->resending_ = false;
    // No pump has to be claimed or woken: this one is running and sees the entry in its next
    // round.
    self->keep_locked(task_id, std::move(entry), answer);
  }
}

}  // namespace korvane::backend
