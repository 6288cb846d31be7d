// The session launch, the direct child, its output readers, its stdin writer
// and its waiter.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/cgroup.hpp"
#include "base/free_memory.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "core/bridge.hpp"
#include "events/logs.hpp"
#include "runtime/async_child.hpp"
#include "runtime/emission.hpp"
#include "runtime/log_barrier.hpp"
#include "runtime/manager.hpp"
#include "runtime/sandbox.hpp"
#include "runtime/strays.hpp"

namespace korvane::runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;
using events::Session;
using events::SessionEvent;
using events::SessionState;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLaunchLog = "korvane_lib::runtime";
// The longest line a reader publishes whole; the rest of a longer line is cut.
constexpr std::size_t kMaxLine = 1024 * 1024;
constexpr std::string_view kLineCutMarker = "\xE2\x80\xA6[line truncated]";

using LogTx = events::logs::LogSender;
using EventsTx = async::BroadcastSender<SessionEvent>;

// Adapters whose prompt is run as a command: a memory block in front of it
// would be run as code. A custom tool counts when its program is a shell
// interpreter (by base name, also behind `env`), whatever its arguments say:
// `sh -ec`, `bash -lc` and a shell reading the prompt on stdin all run it.
bool prompt_is_command(const agents::RuntimeAdapter& adapter, const agents::LaunchCommand* command) {
  if (adapter.kind() == "shell") return true;
  if (!adapter.is_custom() || !command) return false;
  static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "fish", "ash", "busybox"};
  auto is_shell = [](const std::string& program) {
    std::string base = fs::path(program).filename().string();
    return std::find(std::begin(kShells), std::end(kShells), base) != std::end(kShells);
  };
  if (is_shell(command->program)) return true;
  if (fs::path(command->program).filename() != "env") return false;
  for (const auto& a : command->args) {
    if (a.starts_with("-") || a.find('=') != std::string::npos) continue;
    return is_shell(a);
  }
  return false;
}

Error os_error(const std::error_code& ec) { return Error(ec.message()); }

}  // namespace

// A spawned direct child and what the waiter needs of it.
struct DirectChild {
  std::unique_ptr<process::Child> child;
  pid_t pid = -1;
  std::string kind;
  std::string tree;                // the session's tree name (its mark, its cgroup's name)
  std::optional<fs::path> cgroup;  // the session's, where the system allows one
};

namespace {

// True when the group still has a member (a zombie leader counts).
bool group_alive(pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Event mapping

SessionEvent RuntimeManager::partial_to_event(const std::string& session_id, agents::SessionEventPartial partial,
                                              const std::string& at) {
  using P = agents::SessionEventPartial;
  return std::visit(
      [&](auto&& p) -> SessionEvent {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::WaitingForInput>) {
          return events::WaitingForInput{session_id, std::move(p.hint), at};
        } else if constexpr (std::is_same_v<T, P::ToolCall>) {
          return events::ToolCall{session_id, std::move(p.tool), std::move(p.args), at};
        } else if constexpr (std::is_same_v<T, P::FileChanged>) {
          return events::FileChanged{session_id, std::move(p.path), std::move(p.change_kind), at};
        } else if constexpr (std::is_same_v<T, P::CommandRunning>) {
          return events::CommandRunning{session_id, std::move(p.command), at};
        } else if constexpr (std::is_same_v<T, P::CommandFinished>) {
          return events::CommandFinished{session_id, std::move(p.command), p.exit_code, at};
        } else if constexpr (std::is_same_v<T, P::ApprovalRequested>) {
          std::string request_id = ids::new_uuid_v4();
          pending_approvals.insert_or_assign(
              request_id, PendingApproval{session_id, p.kind, p.prompt, std::chrono::steady_clock::now(), std::nullopt,
                                          false, p.options, 0, std::nullopt});
          return events::ApprovalRequested{session_id, request_id, std::move(p.kind), std::move(p.prompt),
                                           std::move(p.options), at};
        } else {
          std::string request_id = ids::new_uuid_v4();
          pending_approvals.insert_or_assign(
              request_id, PendingApproval{session_id, "elicitation", p.prompt, std::chrono::steady_clock::now(),
                                          std::nullopt, true, {}, 0, std::nullopt});
          return events::ElicitationRequested{session_id, request_id, std::move(p.prompt), at};
        }
      },
      std::move(partial.value));
}

// ---------------------------------------------------------------------------
// Launch

awaitable<Result<SessionPublic>> RuntimeManager::start_session(CreateSessionArgs request,
                                                               std::shared_ptr<PageEmitter> app) {
  co_return co_await start_session_inner(std::move(request), std::move(app), nullptr);
}

awaitable<Result<SessionPublic>> RuntimeManager::start_session_with_sink(
    CreateSessionArgs request, std::shared_ptr<PageEmitter> app, std::shared_ptr<events::SessionEventSink> sink) {
  co_return co_await start_session_inner(std::move(request), std::move(app), std::move(sink));
}

awaitable<Result<SessionPublic>> RuntimeManager::start_session_inner(CreateSessionArgs request,
                                                                     std::shared_ptr<PageEmitter> app,
                                                                     std::shared_ptr<events::SessionEventSink> caller_sink) {
  // 1. Adapter.
  auto found = adapters.get(request.runtime_kind);
  if (!found) co_return failf("runtime kind {} not registered", excerpt(request.runtime_kind));
  agents::AdapterPtr adapter = *found;
  const std::string kind = adapter->kind();

  std::string session_id;
  std::shared_ptr<events::SessionEventSink> sink;
  fs::path events_path;
  SharedSession shared;
  {
    // The limit check and the registration are one step: two launches at
    // once cannot both pass a limit.
    async::MutexGuard launch_lock = co_await launch_mu_.lock();

    // 2. Concurrency limit.
    std::uint32_t limit = 0;
    {
      auto limits = co_await concurrency_limits.lock();
      if (auto it = limits->find(kind); it != limits->end()) limit = it->second;
    }
    if (limit > 0) {
      std::uint32_t active = co_await count_active_for_kind(kind);
      if (active >= limit) {
        if (app) {
          SessionEvent rejected = events::ConcurrencyRejected{ids::new_uuid_v4(), kind, limit, events::now_rfc3339()};
          bridge::emit_native(*app, events::kSessionTopic, rejected.type_name(), rejected.to_value());
        }
        co_return failf("concurrency_limit_reached: kind={} limit={}", kind, limit);
      }
    }

    // 3. Session id.
    if (request.session_id_override) {
      if (auto v = validate_session_id(*request.session_id_override); !v) co_return fail(std::move(v).error());
      session_id = *request.session_id_override;
    } else {
      session_id = ids::new_uuid_v4();
    }

    // 4. Sink.
    std::shared_ptr<events::SessionEventSink> mirror;
    if (!request.task_id && request.cloud_mirror != false && api && options_.cloud_mirror) {
      mirror = options_.cloud_mirror(api, session_id);
    }
    if (caller_sink && mirror) {
      sink = std::make_shared<CompositeSink>(std::vector<std::shared_ptr<events::SessionEventSink>>{caller_sink, mirror});
    } else {
      sink = caller_sink ? caller_sink : mirror;
    }

    // 5. Folders.
    auto dir = events::logs::ensure_session_dir(base_dir, session_id);
    if (!dir) co_return fail(std::move(dir).error().context("creating session dir"));
    // A path that exists is accepted as it is, even when it is not a folder.
    if (struct stat st{}; ::stat(request.workspace_path.c_str(), &st) != 0) {
      std::error_code mk;
      fs::create_directories(request.workspace_path, mk);
      if (mk) co_return fail(os_error(mk).context("creating workspace dir"));
    }

    // 6. Log path.
    auto log_path = events::logs::events_path(base_dir, session_id);
    if (!log_path) co_return fail(std::move(log_path).error());
    events_path = *log_path;

    // 7. Record.
    Session s;
    s.id = session_id;
    s.runtime_kind = kind;
    s.state = SessionState::pending;
    s.workspace_path = request.workspace_path;
    s.prompt = request.prompt;
    s.project_id = request.project_id;
    s.issue_id = request.issue_id;
    s.agent_id = request.agent_id;
    s.task_id = request.task_id;
    s.cloud_sync_status = "local";
    s.log_path = events_path.string();
    s.retry_count = request.retry_count.value_or(0);
    s.max_retries = request.max_retries.value_or(0);
    s.parent_session_id = request.parent_session_id;
    s.env = request.env.value_or(std::map<std::string, std::string>{});
    s.args = request.args.value_or(std::vector<std::string>{});
    s.post_session_options = request.post_session_options;
    // No session runs without its record: one whose record cannot be
    // written (a full disk) does not start, and leaves no folder behind.
    if (auto recorded = events::logs::write_meta(base_dir, s); !recorded) {
      ::rmdir(dir->c_str());
      co_return fail(std::move(recorded).error().context("recording the session"));
    }
    shared = std::make_shared<async::Locked<Session>>(std::move(s));
    sessions.insert_or_assign(session_id, shared);
  }

  // 8. Memory injection.
  agents::SessionContext ctx;
  ctx.session_id = session_id;
  ctx.cwd = request.workspace_path;
  ctx.prompt = request.prompt;
  ctx.args = request.args.value_or(std::vector<std::string>{});
  ctx.env = request.env.value_or(std::map<std::string, std::string>{});
  ctx.project_id = request.project_id;
  ctx.issue_id = request.issue_id;
  ctx.agent_id = request.agent_id;
  ctx.task_id = request.task_id;
  ctx.prior_session_id = request.prior_session_id;

  std::vector<SessionEvent> memory_events;
  std::shared_ptr<MemoryHooks> hooks = options_.memory_hooks ? options_.memory_hooks(base_dir) : nullptr;
  // A tool that runs its prompt as a command still gets its memory record
  // and memory_loaded event; only the block is not put in front.
  const bool prompt_command = prompt_is_command(*adapter, nullptr) || (adapter->is_custom() && [&] {
                                auto probe = adapter->build_command(ctx);
                                return probe && prompt_is_command(*adapter, &*probe);
                              }());
  if (hooks) {
    // The hook runs as its own task; the launch stops waiting at the limit and
    // the late answer is dropped.
    auto [tx, rx] = async::bounded<StartHookResult>(1);
    auto call = [](std::shared_ptr<MemoryHooks> h, std::string k, agents::SessionContext c,
                   async::Sender<StartHookResult> out) -> awaitable<void> {
      StartHookResult r = co_await h->on_session_start(std::move(k), std::move(c));
      (void)out.try_send(std::move(r));
    };
    asio::co_spawn(executor_, call(hooks, kind, ctx, std::move(tx)), async::logged("session start hook"));
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.timings.memory_start_limit);
    auto raced = co_await async::on_strand(rx.recv() || timer.async_wait(asio::use_awaitable));
    std::optional<StartHookResult> result;
    if (raced.index() == 0) result = std::move(std::get<0>(raced));
    if (result && prompt_command) {
      std::erase_if(result->events, [](const SessionEvent& e) { return !e.get_if<events::MemoryLoaded>(); });
      result->injection.clear();
    }
    if (result) {
      if (!result->injection.empty()) {
        std::string prompt = result->injection;
        if (prompt.back() != '\n') prompt.push_back('\n');
        prompt += request.prompt;
        ctx.prompt = std::move(prompt);
      }
      Result<void> recorded;
      {
        auto guard = co_await shared->lock();
        guard->memory_loaded = true;
        guard->project_memory_slug = result->project_memory_slug;
        recorded = events::logs::write_meta(base_dir, *guard);
      }
      if (!recorded) {
        co_return co_await fail_registered(shared, session_id, events_path, app, sink,
                                           std::move(recorded).error().context("recording the session"));
      }
      memory_events = std::move(result->events);
    } else {
      logging::warn(kLaunchLog, "memory: on_session_start timed out after 500ms; starting with empty injection",
                    {{"session_id", session_id}});
      // The session's own log says so too.
      memory_events.push_back(events::Stderr{
          session_id, "warning: memory: the start hook took longer than 500 ms; this session starts without memory",
          events::now_rfc3339()});
    }
  }

  // 9. Runtime executable.
  if (!ctx.env.count(std::string(agents::kRuntimeBinEnv))) {
    agents::RuntimeDetection d = co_await adapter->detect();
    if (d.binary_path) ctx.env[std::string(agents::kRuntimeBinEnv)] = *d.binary_path;
  }

  // Settings of the session's folder that concern the user are told before
  // the tool starts.
  if (options_.launch_check) {
    auto check = [check = options_.launch_check, kind, ctx, app] {
      check(kind, ctx, app);
      return true;
    };
    co_await async::run_blocking(std::move(check));
  }

  // 10. Command.
  auto command = adapter->build_command(ctx);
  if (!command) {
    co_return co_await fail_registered(shared, session_id, events_path, app, sink, std::move(command).error());
  }

  // 11. Sandbox.
  if (request.sandbox == true) {
    std::string profile = request.sandbox_profile.value_or("auto");
    // The program's sandbox unless start-up or a test plugs in another.
    Result<std::string> applied = options_.sandbox_wrap
                                      ? options_.sandbox_wrap(*command, profile, request.workspace_path, session_id,
                                                              base_dir)
                                      : sandbox::wrap(*command, profile, request.workspace_path, session_id, base_dir);
    if (!applied) co_return co_await fail_registered(shared, session_id, events_path, app, sink, std::move(applied).error());
    auto guard = co_await shared->lock();
    guard->sandbox_profile = *applied;
  }

  // 12. Continuation.
  LaunchHandOver h{session_id,      std::move(*command), std::move(request), adapter, ctx.cwd, events_path,
                   std::move(memory_events), std::move(ctx), app, shared, sink};
  if (h.request.tmux == true) {
    auto launch = options_.tmux_launch;
    if (!launch) {
      launch = [](std::shared_ptr<RuntimeManager> m, LaunchHandOver hand) {
        return m->start_session_via_tmux_inner(std::move(hand));
      };
    }
    auto r = co_await launch(shared_from_this(), std::move(h));
    if (!r) co_return co_await fail_registered(shared, session_id, events_path, app, sink, std::move(r).error());
    co_return r;
  }
  auto r = co_await start_direct_child(std::move(h));
  if (!r) co_return co_await fail_registered(shared, session_id, events_path, app, sink, std::move(r).error());
  co_return r;
}

awaitable<Result<SessionPublic>> RuntimeManager::fail_registered(SharedSession shared, std::string session_id,
                                                                 fs::path events_path, std::shared_ptr<PageEmitter> app,
                                                                 std::shared_ptr<events::SessionEventSink> sink,
                                                                 Error error) {
  // A launch that fails after registration ends its session as failed, so
  // it leaves no pending record that would hold its kind's limit.
  {
    auto guard = co_await shared->lock();
    guard->state = SessionState::failed;
    guard->ended_at = events::now_rfc3339();
    (void)events::logs::write_meta(base_dir, *guard);
  }
  auto built = events::make_session_handle(async::pinned_executor(), events_path, shared, app, sink);
  SessionEvent failed = events::Failed{session_id, error.chain(), events::now_rfc3339()};
  co_await emit_event_with_sink(std::move(failed), app, built.handle->log_tx, built.handle->events_tx, sink);
  co_return fail(std::move(error));
}

// ---------------------------------------------------------------------------
// Direct child

namespace {

process::Stdio to_stdio(agents::StdioMode m) {
  switch (m) {
    case agents::StdioMode::null: return process::Stdio::Null;
    case agents::StdioMode::inherit: return process::Stdio::Inherit;
    case agents::StdioMode::piped: break;
  }
  return process::Stdio::Pipe;
}

// The stdin writer of one session.
awaitable<void> stdin_writer(process::Fd pipe, std::optional<std::string> prompt, async::Receiver<std::string> rx,
                             bool close_after_prompt) {
  if (!pipe) {
    rx.close();
    co_return;
  }
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, pipe.release());
  if (prompt) {
    boost::system::error_code ec;
    co_await asio::async_write(out, asio::buffer(*prompt), asio::redirect_error(asio::use_awaitable, ec));
    if (prompt->empty() || prompt->back() != '\n') {
      co_await asio::async_write(out, asio::buffer("\n", 1), asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (close_after_prompt) {
    out.close();
    rx.close();
    co_return;
  }
  for (;;) {
    std::optional<std::string> buf = co_await rx.recv();
    if (!buf) break;
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_write(out, asio::buffer(*buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || (n == 0 && !buf->empty())) {
      rx.close();
      break;
    }
  }
  boost::system::error_code ignored;
  out.close(ignored);
}

// Splits a stream into lines: "\n" ends a line and one "\r" before it is
// dropped; invalid UTF-8 becomes U+FFFD; a line longer than kMaxLine is cut
// and marked, the rest of it skipped, so memory stays bounded. Lines are
// taken one by one from what was fed; a line is a view, valid until the next
// one is taken (a line that lies whole in the data fed is a view of it).
class LineSplitter {
 public:
  // The next piece of the stream; the lines in it are then taken by `next`.
  void feed(std::string_view data) { data_ = data; }
  // The start of a line kept from the pieces before.
  std::string_view pending() const { return line_; }

  // The next whole line of what was fed, if there is one; an unfinished line
  // is kept for the next piece.
  bool next(std::string_view& line) {
    release_large();
    while (!data_.empty()) {
      bool high = false;
      const std::size_t nl = line_end(data_, high);
      std::string_view part = data_.substr(0, nl);
      if (nl != std::string_view::npos && line_.empty() && !skipping_ && part.size() <= kMaxLine) {
        data_.remove_prefix(nl + 1);
        // A line of ASCII alone is valid UTF-8: only one with a byte above
        // it is checked.
        line = high ? checked(part, true) : without_cr(part);
        return true;
      }
      if (!skipping_) {
        std::size_t room = kMaxLine - line_.size();
        if (part.size() > room) {
          line_.append(part.substr(0, room));
          cut();
        } else {
          line_.append(part);
        }
      }
      if (nl == std::string_view::npos) {
        data_ = {};
        return false;
      }
      data_.remove_prefix(nl + 1);
      line = finish(true);
      return true;
    }
    return false;
  }

  // At end of stream: the last line, which had no line feed, if any.
  bool end(std::string_view& line) {
    release_large();
    if (line_.empty() && !skipping_) return false;
    line = finish(false);
    return true;
  }

 private:
  // Texts kept between lines up to this size; larger ones are given back.
  static constexpr std::size_t kKeep = 64 * 1024;

  void release_large() {
    if (done_.capacity() > kKeep) std::string().swap(done_);
    if (fixed_.capacity() > kKeep) std::string().swap(fixed_);
  }
  void cut() {
    // Back to a character boundary, then the marker.
    std::size_t n = line_.size();
    std::size_t back = 0;
    while (back < 3 && n > back && (static_cast<unsigned char>(line_[n - 1 - back]) & 0xC0) == 0x80) ++back;
    if (n > back && (static_cast<unsigned char>(line_[n - 1 - back]) & 0x80)) line_.resize(n - 1 - back);
    line_ = json::sanitize_utf8(line_);
    line_.append(kLineCutMarker);
    skipping_ = true;
    cut_ = true;
  }
  // Where the first line feed of `data` is (npos without one), found a word
  // at a time; `high` says whether a byte before it is not ASCII. One pass
  // over a busy session's short lines answers both.
  static std::size_t line_end(std::string_view data, bool& high) {
    const char* const begin = data.data();
    const char* p = begin;
    const char* const end = p + data.size();
    std::uint64_t seen = 0;  // the top bits of the bytes passed
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kTops = 0x8080808080808080ULL;
      constexpr std::uint64_t kFeeds = 0x0a0a0a0a0a0a0a0aULL;
      for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ kFeeds;
        // The lowest top bit set here is the first line feed's byte (bits
        // above it may be set by the borrow; they are not looked at).
        const std::uint64_t feeds = (x - kOnes) & ~x & kTops;
        if (feeds != 0) {
          const int at = std::countr_zero(feeds) / 8;
          seen |= w & kTops & ((std::uint64_t{1} << (8 * at)) - 1);
          high = seen != 0;
          return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(at);
        }
        seen |= w & kTops;
      }
    }
    for (; p < end; ++p) {
      if (*p == '\n') {
        high = seen != 0;
        return static_cast<std::size_t>(p - begin);
      }
      seen |= static_cast<unsigned char>(*p) & 0x80u;
    }
    high = seen != 0;
    return std::string_view::npos;
  }
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  // A whole line without its line feed: one "\r" dropped, invalid UTF-8
  // replaced.
  std::string_view checked(std::string_view line, bool had_newline) {
    if (had_newline) line = without_cr(line);
    if (json::is_valid_utf8(line)) return line;
    fixed_ = json::sanitize_utf8(line);
    return fixed_;
  }
  // The line gathered in `line_`, which starts anew.
  std::string_view finish(bool had_newline) {
    done_.swap(line_);
    line_.clear();
    if (line_.capacity() > kKeep) std::string().swap(line_);
    const bool was_cut = cut_;
    skipping_ = false;
    cut_ = false;
    if (was_cut) return done_;
    return checked(done_, had_newline);
  }

  std::string_view data_;
  std::string line_;   // the unfinished line
  std::string done_;   // the last line finished from `line_`
  std::string fixed_;  // the last line whose UTF-8 was mended
  bool skipping_ = false;
  bool cut_ = false;
};

}  // namespace

namespace {

// The weight of `run` in the log queue.
std::size_t weight_of(const events::LineRun& run) {
  return events::logs::run_weight(run.size(), run.text.size());
}

// Adds the next whole lines of what `split` was fed to `run` until the
// burst's weight (`before` the run, and the run's) reaches `limit` or no
// whole line is left: the lines of a read the parser takes nothing from, in a
// loop of its own.
void gather_lines(LineSplitter& split, events::LineRun& run, std::size_t before, std::size_t limit) {
  std::string_view line;
  while (before + weight_of(run) < limit && split.next(line)) run.add(line);
}

// What a session's output pipe is asked to hold (the system's most for a
// user, by default).
constexpr int kOutputPipeBytes = 1 << 20;

// A pipe that holds more lets the child go on writing while its session is
// set up and while a burst is published, rather than wait for the reader
// each 64 KiB. Where the system refuses the size, the pipe keeps its own.
void widen_pipe(const process::Fd& pipe) {
  if (pipe) (void)::fcntl(pipe.get(), F_SETPIPE_SZ, kOutputPipeBytes);
}

// One output reader. `done` is released when the stream ends.
awaitable<void> output_reader(bool is_stderr, process::Fd pipe, std::string session_id, agents::AdapterPtr adapter,
                              std::shared_ptr<RuntimeManager> manager, std::shared_ptr<PageEmitter> app, LogTx log_tx,
                              EventsTx events_tx, std::shared_ptr<events::SessionEventSink> sink,
                              async::Sender<int> done) {
  (void)done;
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, pipe.release());
  // As much as a pipe holds by default: read, stamped and published at once.
  std::vector<char> buf(64 * 1024);
  LineSplitter split;
  auto stream = is_stderr ? agents::OutputStream::stderr_stream : agents::OutputStream::stdout_stream;
  constexpr std::size_t kBurst = events::kLogQueueCapacity / 2;
  // The burst being gathered: runs of lines (all the lines of one read
  // share their time stamp) and the events found in them, in order. A line
  // that gives events ends its run; they follow it.
  std::vector<events::logs::LogEntry> burst;
  events::LineRun run;
  std::size_t weight = 0;  // the burst's weight in the log queue, `run` aside
  // The runs of published bursts, emptied, for the next runs to fill: their
  // room is made once, not at every read (a few of them: most reads are one
  // run).
  std::vector<events::LineRun> spare;
  constexpr std::size_t kSpareRuns = 4;
  auto end_run = [&] {
    if (run.size() == 0) return;
    weight += weight_of(run);
    burst.emplace_back(std::move(run));
    if (spare.empty()) {
      run = events::LineRun();
    } else {
      run = std::move(spare.back());
      spare.pop_back();
    }
  };
  auto publish = [&](bool more_follows) -> awaitable<void> {
    co_await events::publish_entries(&events_tx, &log_tx, app.get(), sink.get(), burst, more_follows);
    for (auto& entry : burst) {
      if (spare.size() == kSpareRuns) break;
      if (events::LineRun* used = entry.run()) {
        used->text.clear();
        used->ends.clear();
        spare.push_back(std::move(*used));
      }
    }
    burst.clear();
    weight = 0;
  };
  bool open = true;
  while (open) {
    boost::system::error_code ec;
    std::size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    const std::string_view data(buf.data(), n);
    // Most reads of a busy session hold no line the tool's parser takes
    // anything from: it is asked once for the whole read, whose first line
    // is judged as it will be parsed (with the start kept from before).
    const bool quiet = adapter->read_yields_nothing(stream, split.pending(), data);
    split.feed(data);
    if (ec) open = false;
    // The lines of one read arrived together: one time stamp for them all.
    // They are published in bursts of at most half a log queue, so what is
    // held in memory stays small whatever the child writes.
    std::string at;
    std::string_view line;
    while (split.next(line) || (!open && split.end(line))) {
      // A full burst goes before this line: another follows at once, and
      // the last burst of the read is published below.
      if (weight + weight_of(run) >= kBurst) {
        end_run();
        auto publishing = publish(true);
        co_await std::move(publishing);
      }
      if (at.empty()) at = events::now_rfc3339();
      std::vector<agents::SessionEventPartial> partials;
      if (!quiet) partials = adapter->parse_line(stream, line);
      if (run.size() == 0) {
        run.is_stderr = is_stderr;
        run.session_id = session_id;
        run.at = at;
      }
      run.add(line);
      if (quiet) {
        gather_lines(split, run, weight, kBurst);
        continue;
      }
      if (partials.empty()) continue;
      end_run();
      for (auto& partial : partials) {
        burst.emplace_back(manager->partial_to_event(session_id, std::move(partial), at));
        ++weight;
      }
    }
    end_run();
    if (!burst.empty()) {
      auto publishing = publish(false);
      co_await std::move(publishing);
    }
  }
}

}  // namespace

awaitable<Result<SessionPublic>> RuntimeManager::start_direct_child(LaunchHandOver h) {
  // 1. Spawn.
  process::Command cmd;
  cmd.program = h.command.program;
  cmd.args = h.command.args;
  cmd.env = process::Env::current();
  for (const auto& [k, v] : h.command.env) cmd.env.set(k, v);
  // The session's mark, inherited by everything the child starts.
  const std::string tree = session_tree(h.session_id);
  cmd.env.set(std::string(kSessionTreeEnv), tree);
  if (!h.command.cwd.empty()) cmd.cwd = fs::path(h.command.cwd);
  cmd.in = to_stdio(h.command.stdin_mode);
  cmd.out = to_stdio(h.command.stdout_mode);
  cmd.err = to_stdio(h.command.stderr_mode);
  // The whole tree in a cgroup of its own: nothing it starts can leave it.
  std::optional<fs::path> group = make_session_cgroup(tree);
  cmd.cgroup = group;
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) {
    if (group) (void)cgroup::remove(*group);
    co_return fail(std::move(spawned).error().context(fmt::format("spawning runtime {}", h.adapter->kind())));
  }
  auto child = std::make_shared<DirectChild>();
  child->tree = tree;
  child->cgroup = group;
  child->child = std::move(*spawned);
  child->pid = child->child->pid();
  child->kind = h.adapter->kind();
  process::Fd out = child->child->take_stdout();
  process::Fd err = child->child->take_stderr();
  widen_pipe(out);
  widen_pipe(err);

  // 2.-4. Queues, log writer, handle.
  auto barrier = std::make_shared<LogBarrier>(h.events_path);
  auto built = events::make_session_handle(async::pinned_executor(), h.events_path, h.session, h.app,
                                           h.sink, LogBarrier::file_layer());
  std::shared_ptr<events::SessionHandle> handle = built.handle;
  handles.insert_or_assign(h.session_id, handle);
  child_groups_.insert_or_assign(h.session_id, child->pid);

  // 5. Run mode.
  if (h.request.mode_id) {
    session_modes.insert_or_assign(h.session_id,
                                   SessionModeInfo{*h.request.mode_id, h.request.workspace_path, h.request.project_id});
  }

  // 6. Stdin writer.
  std::optional<std::string> prompt;
  if (h.adapter->feeds_prompt_via_stdin() && !h.context.prompt.empty()) prompt = h.context.prompt;
  const bool close_after_prompt = closes_stdin_after_prompt(h.request.close_stdin_after_prompt, prompt.has_value());
  asio::co_spawn(executor_,
                 stdin_writer(child->child->take_stdin(), std::move(prompt), std::move(built.stdin_rx),
                              close_after_prompt),
                 async::logged("stdin writer"));

  // 7. Running (a stop request that came in since the registration keeps
  // its mark; the waiter sees its token fired).
  Result<void> recorded;
  {
    auto guard = co_await h.session->lock();
    if (guard->state != SessionState::stopping) guard->state = SessionState::running;
    guard->started_at = events::now_rfc3339();
    recorded = events::logs::write_meta(base_dir, *guard);
  }
  if (!recorded) {
    // A session whose record says it never ran would be lost: its child
    // goes at once, and the launch fails with the reason.
    auto end_child = [child] { return child->child->kill(); };
    (void)co_await async::run_blocking(std::move(end_child));
    co_await end_session_tree(child->tree, child->cgroup, options_.timings.term_wait);
    handles.erase(h.session_id);
    child_groups_.erase(h.session_id);
    session_modes.erase(h.session_id);
    co_return fail(std::move(recorded).error().context("recording the session"));
  }

  // 8. session_started, 9. memory events.
  LogTx log_tx = handle->log_tx;
  EventsTx events_tx = handle->events_tx;
  SessionEvent started = events::SessionStarted{h.session_id, "", h.adapter->kind(), h.workspace_path,
                                                truncate_prompt_for_broadcast(h.request.prompt), events::now_rfc3339()};
  co_await emit_event_with_sink(std::move(started), h.app, log_tx, events_tx, h.sink);
  for (auto& e : h.memory_events) co_await emit_event_with_sink(std::move(e), h.app, log_tx, events_tx, h.sink);

  // 10. Readers: stdout, then stderr. The waiter learns their end through `done`.
  auto [done_tx, done_rx] = async::bounded<int>(1);
  auto self = shared_from_this();
  if (out) {
    asio::co_spawn(executor_,
                   output_reader(false, std::move(out), h.session_id, h.adapter, self, h.app, log_tx, events_tx, h.sink,
                                 done_tx),
                   async::logged("stdout reader"));
  }
  if (err) {
    asio::co_spawn(executor_,
                   output_reader(true, std::move(err), h.session_id, h.adapter, self, h.app, log_tx, events_tx, h.sink,
                                 done_tx),
                   async::logged("stderr reader"));
  }
  { auto drop = std::move(done_tx); }

  // 11. Waiter.
  auto readers_done = std::make_shared<async::Receiver<int>>(std::move(done_rx));
  asio::co_spawn(executor_,
                 [self, child, id = h.session_id, app = h.app, session = h.session, log_tx, events_tx,
                  cancel = handle->cancel, sink = h.sink, readers_done, barrier]() mutable -> awaitable<void> {
                   std::optional<std::string> fault = co_await async::fault_of(
                       self->wait_child(child, id, app, session, log_tx, events_tx, cancel, sink, readers_done,
                                        barrier));
                   if (!fault) co_return;
                   // Nobody watches the child any more: it goes now.
                   auto end_child = [child] { return child->child->kill(); };
                   (void)co_await async::run_blocking(std::move(end_child));
                   self->child_groups_.erase(id);
                   co_await self->end_after_fault(id, session, app, log_tx, events_tx, sink, *fault);
                 },
                 async::logged("session waiter"));

  // 12. Result.
  auto guard = co_await h.session->lock();
  co_return SessionPublic::from(*guard);
}

// ---------------------------------------------------------------------------
// Completion and stopping

awaitable<void> RuntimeManager::wait_child(std::shared_ptr<DirectChild> child, std::string session_id,
                                           std::shared_ptr<PageEmitter> app, SharedSession session, LogTx log_tx,
                                           EventsTx events_tx, async::CancellationToken cancel,
                                           std::shared_ptr<events::SessionEventSink> sink,
                                           std::shared_ptr<async::Receiver<int>> readers_done,
                                           std::shared_ptr<LogBarrier> barrier) {
  const Timings& t = options_.timings;
  const pid_t pid = child->pid;
  SessionState final_state = SessionState::failed;
  std::optional<std::int32_t> exit_code;
  SessionEvent final_event;
  std::string at;

  auto from_status = [&](const std::optional<process::ExitStatus>& st, bool stop_requested) {
    at = events::now_rfc3339();
    if (!st) {
      final_state = stop_requested ? SessionState::stopped : SessionState::failed;
      final_event = stop_requested ? SessionEvent(events::Stopped{session_id, "user_request", at})
                                   : SessionEvent(events::Failed{session_id, "wait failed: no exit status", at});
      return;
    }
    if (st->exited && st->code == 0) {
      final_state = SessionState::completed;
      exit_code = 0;
      final_event = events::Completed{session_id, 0, at};
    } else if (st->exited) {
      final_state = SessionState::failed;
      exit_code = st->code;
      final_event = events::Failed{session_id, fmt::format("exited with code Some({})", st->code), at};
    } else if (stop_requested) {
      final_state = SessionState::stopped;
      final_event = events::Stopped{session_id, "user_request", at};
    } else {
      final_state = SessionState::failed;
      final_event = events::Failed{session_id, "exited with code None", at};
    }
  };

  // 1.-3. The exit, or a stop request.
  auto first = co_await async::on_strand(wait_exit(pid) || cancel.async_wait(asio::use_awaitable));
  // Without a cgroup, what left both the child's group and its mark (an
  // emptied environment) is found only through its parent while that lives:
  // a stop or a quit takes the tree as it is before anything is signalled.
  std::vector<TreeMember> known;
  if (first.index() == 1 && !child->cgroup) {
    auto take = [pid] { return tree_below(pid); };
    known = co_await async::run_blocking(std::move(take));
  }
  if (first.index() == 0) {
    from_status(child->child->try_wait(), false);
  } else if (co_await exited_within(pid, t.stop_grace)) {
    from_status(child->child->try_wait(), true);
  } else {
    child->child->signal_group(SIGTERM);
    if (!co_await exited_within(pid, t.term_wait)) {
      child->child->signal_group(SIGKILL);
      auto reap = [child] { return child->child->kill(); };
      (void)co_await async::run_blocking(std::move(reap));
    }
    (void)child->child->try_wait();
    at = events::now_rfc3339();
    final_state = SessionState::stopped;
    exit_code.reset();
    final_event = events::Stopped{session_id, "user_request", at};
  }

  // What the child left in its group goes with it: SIGTERM, and SIGKILL to
  // whatever is still there once the readers end or the term wait passes.
  if (group_alive(pid)) ::kill(-pid, SIGTERM);
  // ... and so does what left the group (a new session, a double fork, an
  // emptied environment): the session's cgroup and what carries its mark get
  // SIGTERM, then SIGKILL after the term wait (they may hold the output pipes
  // open).
  if (auto taken = quit_trees_.erase(session_id)) known.insert(known.end(), taken->begin(), taken->end());
  co_await end_session_tree(child->tree, child->cgroup, t.term_wait, TreeReach::below_this_process, std::move(known));
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, t.term_wait);
    (void)co_await async::on_strand(readers_done->recv() || timer.async_wait(asio::use_awaitable));
  }
  if (group_alive(pid)) ::kill(-pid, SIGKILL);
  child_groups_.erase(session_id);
  // The output is written out before the session is said to have ended: a
  // page told of lines it was not shown finds them all in events.jsonl once
  // the final event comes (a flood may have left the log writer behind).
  (void)co_await barrier->flush(log_tx, t.log_flush_limit);

  // 4.-5. The record and meta.json, before the final event is published.
  {
    auto guard = co_await session->lock();
    guard->state = final_state;
    guard->ended_at = events::now_rfc3339();
    guard->exit_code = exit_code;
    // The record keeps saying running; the next start-up marks it failed.
    if (auto recorded = events::logs::write_meta(base_dir, *guard); !recorded) {
      logging::warn(kLaunchLog, "runtime: the session's final record could not be written",
                    {{"session_id", session_id}, {"error", recorded.error().chain()}});
    }
  }

  // 6. The final event.
  std::string final_tag(final_event.type_name());
  co_await emit_event_with_sink(std::move(final_event), app, log_tx, events_tx, sink);

  std::string workspace, prompt, kind;
  std::optional<events::PostSessionOptions> post_options;
  {
    auto guard = co_await session->lock();
    workspace = guard->workspace_path;
    prompt = guard->prompt;
    kind = guard->runtime_kind;
    post_options = guard->post_session_options;
  }

  // 7. Post-session pipeline, completed sessions only.
  if (final_state == SessionState::completed && options_.post_session && post_session_enabled(post_options)) {
    events::PostSessionSummary summary = co_await options_.post_session->run_hooks(
        app, session_id, kind, workspace, prompt, *post_options, log_tx, events_tx);
    auto guard = co_await session->lock();
    guard->post_session = std::move(summary);
    (void)events::logs::write_meta(base_dir, *guard);
  }

  // 8.-9. Memory.
  std::shared_ptr<MemoryHooks> hooks = options_.memory_hooks ? options_.memory_hooks(base_dir) : nullptr;
  if (hooks) {
    // Everything published so far is in events.jsonl before it is read back.
    (void)co_await barrier->flush(log_tx, t.log_flush_limit);
    // The hooks read it a page at a time: a long session's log is never
    // held in memory whole.
    auto log = events::logs::events_path(base_dir, session_id);
    fs::path events_file = log ? *log : fs::path();
    if (final_state == SessionState::completed) {
      auto produced = co_await hooks->on_session_end(base_dir, session_id, workspace, prompt, events_file);
      for (auto& e : produced) co_await emit_event_with_sink(std::move(e), app, log_tx, events_tx, sink);
    } else {
      co_await hooks->record_last_action(base_dir, session_id, events_file);
    }
  }

  // 10. Out of the live maps; the record stays listed. Whoever sees the
  // session gone (a page, the shutdown that waits for it) finds its events
  // in events.jsonl, the final one included.
  (void)co_await barrier->flush(log_tx, t.log_flush_limit);
  handles.erase(session_id);
  session_modes.erase(session_id);
  // What a long session's output took (queues, read-back for memory) goes
  // back to the system, unless another session soon needs it; the allocator
  // would keep it otherwise.
  return_free_memory_soon();
}

awaitable<void> RuntimeManager::end_after_fault(std::string session_id, SharedSession session,
                                                std::shared_ptr<PageEmitter> app, LogTx log_tx, EventsTx events_tx,
                                                std::shared_ptr<events::SessionEventSink> sink, std::string error) {
  logging::error(kLaunchLog, "runtime: session waiter failed", {{"session_id", session_id}, {"error", error}});
  bool live = false;
  std::string at = events::now_rfc3339();
  {
    auto guard = co_await session->lock();
    live = !events::is_final(guard->state);
    if (live) {
      guard->state = SessionState::failed;
      guard->ended_at = at;
      guard->exit_code.reset();
      (void)events::logs::write_meta(base_dir, *guard);
    }
  }
  if (live) {
    SessionEvent failed = events::Failed{session_id, "internal error: " + error, at};
    co_await emit_event_with_sink(std::move(failed), app, log_tx, events_tx, sink);
  }
  handles.erase(session_id);
  session_modes.erase(session_id);
}

awaitable<Result<SessionPublic>> RuntimeManager::stop_session(std::string id) {
  if (auto v = validate_session_id(id); !v) co_return fail(std::move(v).error());
  auto handle = handles.get(id);
  if (!handle) co_return failf("session {} is not running", id);
  {
    auto guard = co_await (*handle)->session->lock();
    if (guard->state == SessionState::pending || guard->state == SessionState::running) {
      guard->state = SessionState::stopping;
    }
  }
  (*handle)->cancel.cancel();
  auto guard = co_await (*handle)->session->lock();
  co_return SessionPublic::from(*guard);
}

}  // namespace korvane::runtime
