// The one place that runs the `tmux` program: availability, session names,
// the shell line of a launch, starting a detached session whose screen output
// is appended to `pane.log` and whose exit status lands in `exit_code.txt`,
// typing into a session, asking whether it still exists, killing it.
//
// Every target is given in tmux's exact-match form ("=NAME" for a session,
// "=NAME:" for its current pane), so a session "korvane-a" is never taken for
// "korvane-ab". Text is typed literally. Environment values reach the session
// through `new-session -e`, never through the shell line, which stays visible
// in the process list for as long as the session lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/adapter.hpp"
#include "base/error.hpp"

namespace korvane::runtime {

using TmuxMillis = std::chrono::milliseconds;

// Program name and bounds of the tmux helpers in one place. The defaults are
// the program's values; tests shrink them (set them before work starts).
struct TmuxSettings {
  std::string program = "tmux";             // looked up in PATH
  TmuxMillis command_timeout{30000};        // one tmux command, at most
  TmuxMillis stall_poll{1000};              // wait_with_stall_detection: one poll
  TmuxMillis respond_poll{400};             // auto_respond_loop: one cycle
  TmuxMillis tail_poll{200};                // tailer: a quiet pane
  TmuxMillis tail_drain{200};               // tailer: quiet time after the end before it stops
  TmuxMillis tail_file_wait{50};            // tailer: between tests for pane.log
  int tail_file_tries = 50;                 // tailer: tests for pane.log
  TmuxMillis terminal_start{1000};          // open_terminal_attach: an early exit counts
  std::uint32_t stall_threshold = 300;      // launch: quiet polls before a session counts as stalled
  std::uint32_t stall_threshold_codex = 600;  // the same for the kind "codex"
  TmuxMillis tail_end_limit{30000};         // launch: the waiter's wait for the tailer's last lines
  TmuxMillis term_wait{1000};               // stop: after SIGTERM to the panes' groups, before SIGKILL
};
TmuxSettings& tmux_settings();

// The prefix of every tmux session this program starts.
inline constexpr std::string_view kTmuxSessionPrefix = "korvane-";

// What a successful start gives.
struct TmuxSpawn {
  std::string session_name;
  std::filesystem::path pane_log;        // "pane.log" in the log folder
  std::filesystem::path exit_code_file;  // "exit_code.txt" in the log folder
};

// A name component: non-empty, only ASCII letters, digits, "-", "_", ".".
// Errors: "tmux name component is empty", "tmux name component contains
// disallowed characters".
Result<void> validate_name_component(std::string_view text);

// 'text' with every ' written as '\'' ; no shortcut for safe text.
std::string shell_quote(std::string_view text);

// An environment name: a letter or "_", then letters, digits or "_".
bool is_valid_env_name(std::string_view name);

// "env A='x' B='y' 'prog' 'arg' ..." (no "env" part for an empty map; names
// in byte order). Only the command's program and arguments are read; its own
// environment and folder are not. Errors: "command program is not valid UTF-8", "command arg
// is not valid UTF-8", "invalid env var name: {name}".
Result<std::string> command_to_shell_string(const agents::LaunchCommand& command,
                                            const std::map<std::string, std::string>& env);

// "Some(1)" for a normal exit with status 1, "None" when there was none.
std::string format_exit_code(bool exited, int code);

// Whether a session can be found.
enum class TmuxPresence { alive, gone, unknown };

struct TmuxBackend {
  // tmux can be started and "tmux -V" exits 0. Blocks the calling thread.
  static bool is_available();

  // "korvane-" + id, the id validated as a name component. tmux itself turns
  // "." in a session name into "_", so the name carries "_" there: the name
  // returned is the one tmux knows the session by.
  static Result<std::string> session_name_for(std::string_view session_id);

  // Starts the detached session in `workspace` running the command, with its
  // screen output appended to `log_dir`/pane.log (created empty, 0600) and its
  // exit status written to `log_dir`/exit_code.txt (removed first). The
  // command starts only once the pane's output is piped to pane.log, so
  // nothing it prints at once is lost. With `cgroup`, the pane's shell joins
  // that cgroup before it runs the command, so the command's whole tree is in
  // it.
  static boost::asio::awaitable<Result<TmuxSpawn>> spawn(std::string session_id, agents::LaunchCommand command,
                                                         std::map<std::string, std::string> env,
                                                         std::filesystem::path workspace,
                                                         std::filesystem::path log_dir,
                                                         std::optional<std::filesystem::path> cgroup = std::nullopt);

  // Types `text` literally into the session's pane, then Enter.
  static boost::asio::awaitable<Result<void>> send_keys(std::string session_name, std::string text);

  // Ends the session: SIGTERM to each pane's process group, SIGKILL to what
  // is left after the term wait, then kills the session. Only the name check
  // can fail (a session that does not exist, or tmux that cannot run, is
  // success).
  static boost::asio::awaitable<Result<void>> stop(std::string session_name);

  // How many terminals are attached to the session; none when tmux could not
  // tell.
  static boost::asio::awaitable<std::optional<int>> attached_clients(std::string session_name);

  // "has-session": alive on status 0, gone on another status, unknown when
  // tmux could not run (or the name is not a name component: gone).
  static boost::asio::awaitable<TmuxPresence> has_session(std::string session_name);

  // The names of every session of the tmux server, from one "list-sessions":
  // empty when no server runs; none when tmux could not run or tell.
  static boost::asio::awaitable<std::optional<std::vector<std::string>>> list_sessions();
};

}  // namespace korvane::runtime
