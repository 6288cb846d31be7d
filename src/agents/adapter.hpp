// The one interface behind which every agent command-line tool sits.
//
// An adapter knows a tool's identity, whether it is installed, how a session of
// it is launched, how its output lines become session events, how user input
// and approval answers are written to its standard input, and how the threads
// the tool keeps in its own store are listed, read and continued. Adapters are
// shared, read-only values: every operation may run from any task, several at
// once on the same adapter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "events/approval.hpp"
#include "events/threads.hpp"

namespace korvane::agents {

// An asynchronous operation of an adapter: a coroutine frame on the heap that
// holds the adapter and its (by-value) arguments until it completes.
template <class T>
using Async = boost::asio::awaitable<T>;

// The environment variable naming the program a launch runs.
inline constexpr std::string_view kRuntimeBinEnv = "KORVANE_RUNTIME_BIN";
// The environment variable naming an MCP configuration file for the Claude tool.
inline constexpr std::string_view kMcpConfigEnv = "KORVANE_MCP_CONFIG";

// Capability tags reported to the pages.
namespace capability {
inline constexpr std::string_view stream = "stream";
inline constexpr std::string_view stdin_ = "stdin";
inline constexpr std::string_view interactive = "interactive";
inline constexpr std::string_view tool_use = "tool_use";
inline constexpr std::string_view history = "history";
inline constexpr std::string_view vision = "vision";
inline constexpr std::string_view app_server = "app_server";
}  // namespace capability

// Which of the child's output streams a line came from.
enum class OutputStream { stdout_stream, stderr_stream };

// The input of one launch, built by the runtime manager.
struct SessionContext {
  std::string session_id;
  std::string cwd;
  std::string prompt;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> project_id;
  std::optional<std::string> issue_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  std::optional<std::string> prior_session_id;

  bool operator==(const SessionContext&) const = default;
};

// The result of `detect`.
struct RuntimeDetection {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> binary_path;
  std::optional<std::string> account;
  std::optional<std::string> error;

  bool operator==(const RuntimeDetection&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("available", s.available);
    f("version", s.version);
    f("binary_path", s.binary_path);
    f("account", s.account);
    f("error", s.error);
  }
};

// What a launch does with one of the child's standard streams.
enum class StdioMode { null, piped, inherit };

// A child-process description: what `build_command` returns. The runtime
// manager may wrap it (sandbox, tmux) before spawning it.
struct LaunchCommand {
  std::string program;              // a path, or a bare name looked up in the child's PATH
  std::vector<std::string> args;    // argv[1..], in order
  std::string cwd;                  // working directory
  std::map<std::string, std::string> env;  // added on top of the inherited environment
  StdioMode stdin_mode = StdioMode::piped;
  StdioMode stdout_mode = StdioMode::piped;
  StdioMode stderr_mode = StdioMode::piped;
  bool kill_on_drop = false;        // the manager owns the child's lifetime

  bool operator==(const LaunchCommand&) const = default;
};

// What one output line yields; the manager turns each into the session event
// of the same name, adding the session id and the time.
struct SessionEventPartial {
  struct WaitingForInput {
    std::string hint;
    bool operator==(const WaitingForInput&) const = default;
  };
  struct ToolCall {
    std::string tool;
    json::Value args;
    bool operator==(const ToolCall&) const = default;
  };
  struct FileChanged {
    std::string path;
    std::string change_kind;
    bool operator==(const FileChanged&) const = default;
  };
  struct CommandRunning {
    std::string command;
    bool operator==(const CommandRunning&) const = default;
  };
  struct CommandFinished {
    std::string command;
    std::optional<std::int32_t> exit_code;
    bool operator==(const CommandFinished&) const = default;
  };
  struct ApprovalRequested {
    std::string kind;
    std::string prompt;
    std::vector<events::ApprovalOption> options;
    bool operator==(const ApprovalRequested&) const = default;
  };
  struct ElicitationRequested {
    std::string prompt;
    bool operator==(const ElicitationRequested&) const = default;
  };

  using Variant = std::variant<WaitingForInput, ToolCall, FileChanged, CommandRunning, CommandFinished,
                               ApprovalRequested, ElicitationRequested>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  SessionEventPartial(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const SessionEventPartial&) const = default;
};

// The default input encoding: the text's bytes, with one line feed added
// unless the text already ends with one (an empty text gives "\n").
std::string encode_line(std::string_view text);

// A tool's own thread store: its operations as plain functions that block
// while they read files or run the tool. Every store lists and reads; the
// adapter interface runs them on the blocking pool, and its incremental read
// and status are the whole thread read again.
struct ThreadStore {
  using List = Result<std::vector<events::ThreadInfo>> (*)(const std::optional<std::string>& workspace);
  using Read = Result<std::vector<events::ThreadItem>> (*)(const std::string& thread_id,
                                                           const std::optional<std::string>& workspace);
  // Continues a thread; `stop` is requested when the caller gives up, and
  // whatever the turn started must then end.
  using Send = Result<void> (*)(const std::string& thread_id, const std::optional<std::string>& workspace,
                                const std::vector<events::TurnInputItem>& input, std::stop_token stop);

  List list_threads = nullptr;
  Read read_thread = nullptr;
  Send send_turn = nullptr;  // none: the tool cannot continue a thread
};

// The interface. Slots in this order: kind, display_name, capabilities,
// is_custom, detect, build_command, parse_line, encode_input,
// encode_approval_response, feeds_prompt_via_stdin, thread_store,
// list_threads, read_thread, supports_app_server, send_turn,
// read_thread_delta, classify_thread.
class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;

  // 1. The runtime kind, the registry key.
  virtual std::string kind() const = 0;
  // 2. The name shown to the user.
  virtual std::string display_name() const = 0;
  // 3. Capability tags, a fresh list on every call.
  virtual std::vector<std::string> capabilities() const = 0;
  // 4. Whether this is a user-defined tool.
  virtual bool is_custom() const { return false; }
  // 5. Whether the tool is installed. Never fails: problems come back as
  // `available` false with `error`.
  virtual Async<RuntimeDetection> detect() const = 0;
  // 6. The launch command for a session; pure.
  virtual Result<LaunchCommand> build_command(const SessionContext& ctx) const = 0;
  // 7. What one output line (without its line ending) yields. Never fails.
  virtual std::vector<SessionEventPartial> parse_line(OutputStream stream, std::string_view line) const = 0;
  // Whether no line in `text` (lines one after another, with their line
  // feeds) can yield anything through `parse_line`: a busy session's output
  // is then taken a whole read at a time. False when it cannot be told.
  virtual bool lines_yield_nothing(OutputStream, std::string_view) const { return false; }
  // Whether every line of a read yields nothing through `parse_line`, the
  // first line being `pending` (the start of a line kept from the reads
  // before) joined to the read's head: each part and the place where they
  // meet are judged, so a marker cut between two reads still counts.
  bool read_yields_nothing(OutputStream stream, std::string_view pending, std::string_view read) const;
  // 8. Bytes written to the child's stdin for text the user sends.
  virtual std::string encode_input(std::string_view text) const;
  // 9. Bytes written to the child's stdin for an approval answer.
  virtual std::string encode_approval_response(std::string_view approval_kind, std::string_view option_id) const;
  // 10. Whether the manager writes the prompt to stdin after spawning.
  virtual bool feeds_prompt_via_stdin() const { return true; }
  // 11. The tool's own thread store; none when it keeps no threads. The
  // thread operations below serve it, each on the blocking pool; without
  // one they answer as the defaults of thread_ops.hpp do.
  virtual const ThreadStore* thread_store() const { return nullptr; }
  // 12. The tool's threads for a workspace.
  virtual Async<Result<std::vector<events::ThreadInfo>>> list_threads(std::optional<std::string> workspace) const;
  // 13. One thread's whole item list, in order.
  virtual Async<Result<std::vector<events::ThreadItem>>> read_thread(std::string thread_id,
                                                             std::optional<std::string> workspace) const;
  // 14. Whether `send_turn` can deliver a turn into an existing thread: the
  // store can send one.
  virtual bool supports_app_server() const;
  // 15. Sends a user turn into a thread. A caller that gives up on the turn
  // stops what the store started (a tool run ends with its whole group).
  virtual Async<Result<void>> send_turn(std::string thread_id, std::optional<std::string> workspace,
                                        std::vector<events::TurnInputItem> input) const;
  // 16. An incremental read of a thread: the whole thread again, whatever
  // the caller saw.
  virtual Async<Result<events::ThreadDelta>> read_thread_delta(std::string thread_id, std::optional<std::string> workspace,
                                                       std::optional<events::ThreadIdentity> last_seen,
                                                       std::uint64_t from_offset) const;
  // 17. What the thread is doing, told from its items.
  virtual Async<Result<events::ThreadStatus>> classify_thread(std::string thread_id,
                                                      std::optional<std::string> workspace) const;
};

using AdapterPtr = std::shared_ptr<const RuntimeAdapter>;

// The built-in adapters, in registration order: the shell, Claude, then one
// for each row of `adapters::stdin_tools()`, in the table's order.
std::vector<AdapterPtr> builtin_adapters();

// Adapters keyed by kind, in registration order. Registering a kind that is
// already present replaces the earlier adapter in its place.
class AdapterRegistry {
 public:
  AdapterRegistry() = default;
  // A registry holding the built-in adapters.
  static AdapterRegistry with_builtins();

  void register_adapter(AdapterPtr adapter);
  AdapterPtr get(std::string_view kind) const;
  const std::vector<AdapterPtr>& adapters() const { return adapters_; }

 private:
  std::vector<AdapterPtr> adapters_;
};

}  // namespace korvane::agents

template <>
struct korvane::json::EnumNames<korvane::agents::OutputStream> {
  static constexpr std::array<std::string_view, 2> names = {"stdout", "stderr"};
};
