// The steps after a completed session: run the project's tests, commit what
// the agent changed, push and open a pull request with gh. Each step reports
// one session event (to the broadcast, the log and the pages, never to the
// session's sink) and one StepResult; the pipeline never fails as a whole.
//
// Every outside program runs with the workspace as its working directory,
// stdin from /dev/null, both outputs captured and a time limit; git and gh
// also with GIT_TERMINAL_PROMPT=0, so a credential prompt cannot hang the end
// of a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/redact.hpp"
#include "events/events.hpp"
#include "events/logs.hpp"
#include "events/post_session.hpp"
#include "platform/page_events.hpp"

namespace korvane::workspace::post_session {

// The secret masking of the pipeline's texts (shared with the cloud mirror).
using redact::redact_secrets;

// Bounds of the pipeline's outside programs (tests shrink them).
struct Limits {
  std::chrono::milliseconds test_timeout{300'000};  // the test command
  std::chrono::milliseconds tool_timeout{300'000};  // each git and gh call
  std::chrono::milliseconds drain_after_exit{2'000};  // output still open after the test command exited
};
Limits& limits();

inline constexpr std::size_t kTestTailBytes = 4096;
inline constexpr std::size_t kGitErrorBytes = 512;
inline constexpr std::size_t kGhOutputBytes = 1024;
inline constexpr std::string_view kDefaultCommitTemplate = "chore(runtime): session {session_id} \u2014 {runtime_kind}";
inline constexpr std::string_view kDefaultPrTitleTemplate = "runtime session {session_id}";
inline constexpr std::string_view kDefaultPrBodyTemplate =
    "Automated PR from runtime session {session_id} ({runtime_kind}).\n\n{prompt_first_line}";
inline constexpr std::string_view kTimedOutTail = "test runner timed out after 5 minutes";

// Where the pipeline's events go.
struct Targets {
  async::BroadcastSender<events::SessionEvent> events_tx;
  events::logs::LogSender log_tx;
  std::shared_ptr<PageEmitter> app;  // optional
};

// Runs the requested steps in order (tests, commit, push + pull request) and
// returns what each did; a step that was not requested stays absent.
boost::asio::awaitable<events::PostSessionSummary> run_hooks(
    std::string session_id, std::string runtime_kind, std::filesystem::path workspace, std::string prompt,
    events::PostSessionOptions options, events::logs::LogSender log_tx,
    async::BroadcastSender<events::SessionEvent> events_tx, std::shared_ptr<PageEmitter> app);

// The inputs every step takes.
struct StepContext {
  std::string session_id;
  std::string runtime_kind;
  std::filesystem::path workspace;
  std::string prompt;
  events::PostSessionOptions options;
  Targets targets;
};

boost::asio::awaitable<events::StepResult> run_test_step(const StepContext& ctx);
// What the commit step did: its result; when a commit was made, its full
// hash (empty when the lookup failed); and when the commit went to the
// session's own branch instead of the checked-out one, that branch (the
// user's checkout is back where it stood).
struct CommitOutcome {
  events::StepResult result;
  std::optional<std::string> sha;
  std::optional<std::string> branch;
};
boost::asio::awaitable<CommitOutcome> run_commit_step(const StepContext& ctx);
// Pushes and opens the pull request: `session_branch` (the commit step's own
// branch) when given, else the checked-out branch when it is safe to push.
boost::asio::awaitable<events::StepResult> run_pr_step(const StepContext& ctx,
                                                       std::optional<std::string> session_branch = std::nullopt);

// Delivers one event: broadcast, log queue, pages (when there is an app).
boost::asio::awaitable<void> emit(events::SessionEvent event, const Targets& targets);

// What a bounded run of a program gave.
struct Finished {
  process::ExitStatus status;
  std::string output;  // at most 4096 bytes: the tail of stdout, "\n", stderr
};
struct TimedOut {};
using CaptureOutcome = std::variant<Finished, TimedOut, Error>;

// Runs argv[0] with the rest as arguments in `dir` under the test limit,
// reading both outputs while it runs. At the limit the child's process group
// is killed and its output discarded.
CaptureOutcome spawn_capture(const std::vector<std::string>& argv, const std::filesystem::path& dir);

// The test command: the override split at white space, else the workspace's
// project files decide (Node with pnpm/yarn/npm, pytest, Cargo, Go).
std::optional<std::vector<std::string>> detect_test_command(const std::filesystem::path& workspace,
                                                            const std::optional<std::string>& override_cmd);

// Fills {session_id}, then {runtime_kind}, then {prompt_first_line}.
std::string render_template(std::string_view tmpl, std::string_view session_id, std::string_view runtime_kind,
                            std::string_view prompt);
// The first "https://…/pull/…" URL of the text (empty when none) and the
// number after its last "/".
std::pair<std::string, std::optional<std::uint64_t>> parse_pr_url(std::string_view text);
// The last n bytes, moved forward to the start of a whole character.
std::string tail_of(std::string_view text, std::size_t n);
// The first 7 characters.
std::string short_sha(std::string_view sha);
// "Some(1)" for an exit code, "None" for a signal.
std::string exit_code_form(const process::ExitStatus& status);

}  // namespace korvane::workspace::post_session
