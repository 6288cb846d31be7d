// The client of the Codex tool's long-lived server mode, `codex app-server`:
// JSON-RPC 2.0 over the child's stdin/stdout, one compact JSON object per
// line (keys sorted, "jsonrpc":"2.0" on everything written).
//
// One child serves the whole application (the process-wide slot), started on
// first use and started again once it has died. A reader thread per child
// routes answers to the waiting requests by id, answers every request of the
// server with a JSON-RPC error and drops its notifications.
//
// Every wait is bounded: a request waits at most `limits().rpc_timeout` for
// its answer and writes to the child's stdin with the same deadline; a caller
// can abandon any wait through a stop token. A child whose handshake fails or
// is abandoned, whose output ends, or that leaves a request unanswered past
// the limit is killed and reaped; the next start-up replaces it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "events/threads.hpp"

namespace korvane::agents::codex_app_server {

inline constexpr std::string_view kLogTarget = "korvane_lib::agents::codex_app_server";

// Bounds of the client; tests shrink them.
struct Limits {
  std::chrono::milliseconds rpc_timeout{20'000};  // one request's wait for its answer
  std::size_t max_line = 64 * 1024 * 1024;        // longest server line read whole
};
Limits& limits();

// The server's answer to one request as its waiting caller receives it.
struct RpcOutcome {
  struct Success {
    json::Value result;
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    std::string message;
    bool operator==(const Failure&) const = default;
  };
  std::variant<Success, Failure> value;
  bool operator==(const RpcOutcome&) const = default;
};

// One line of server output, classified.
struct ClassifiedLine {
  struct Response {
    std::uint64_t id = 0;
    RpcOutcome outcome;
    bool operator==(const Response&) const = default;
  };
  struct Request {
    std::uint64_t id = 0;
    std::string method;
    json::Value params;
    bool operator==(const Request&) const = default;
  };
  struct Notification {
    std::string method;
    json::Value params;
    bool operator==(const Notification&) const = default;
  };
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };
  std::variant<Response, Request, Notification, Malformed> value;
  bool operator==(const ClassifiedLine&) const = default;
};

// Pure: how one line of server output is read.
ClassifiedLine classify_line(std::string_view line);

// The compact text of a request line (without its "\n").
std::string request_line(std::uint64_t id, std::string_view method, const json::Value& params);
// The compact text of the error answer to a server request (without "\n").
std::string error_answer_line(std::uint64_t id, std::int32_t code, std::string_view message);

// "20s", "300ms", "1s 500ms".
std::string format_duration(std::chrono::milliseconds d);

// The parameters of the three requests.
json::Value initialize_params();
json::Value thread_resume_params(std::string_view thread_id, const std::optional<std::filesystem::path>& cwd);
json::Value turn_start_params(std::string_view thread_id, const std::vector<events::TurnInputItem>& input);

// How the child is started. The defaults are the application's: "codex" found
// on this process's PATH, the argument "app-server", this process's
// environment and folder, stderr inherited.
struct SpawnOptions {
  std::string program = "codex";
  std::vector<std::string> args = {"app-server"};
  std::optional<process::Env> env;  // none: this process's environment at spawn time
  std::optional<std::filesystem::path> cwd;
  process::Stdio err = process::Stdio::Inherit;
};

// A request's caller-side hooks.
struct CallControl {
  std::stop_token stop;  // abandons the wait (and a write not yet begun)
  // Runs under the stdin lock just before the request is written; returning
  // false cancels the request unsent ("abandoned").
  std::function<bool()> before_write;
};

// One running `codex app-server` child and its plumbing. Always held through
// shared pointers: the slot, the reader thread and the callers of the moment.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts a child and performs the "initialize" handshake (id 1). A child
  // whose handshake fails or is abandoned is killed and reaped.
  static Result<std::shared_ptr<Client>> spawn(const SpawnOptions& options = {}, std::stop_token stop = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request and its bounded wait for the answer's result.
  Result<json::Value> call(std::string_view method, const json::Value& params, const CallControl& control = {});

  bool is_alive() const;
  // The child's process id (for tests and logs).
  pid_t pid() const { return pid_; }

  // Deals with one line of server output (the reader calls it per line).
  void handle_line(std::string_view line);
  // Writes one JSON-RPC error answer.
  Result<void> respond_error(std::uint64_t id, std::int32_t code, std::string_view message);
  // Marks the client dead for good and fails every waiting request with
  // "codex app-server exited".
  void mark_dead();
  // Marks dead, then kills and reaps the child.
  void terminate();

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<RpcOutcome> outcome;
  };

  Client() = default;
  Result<void> write_line(const std::string& line, std::chrono::steady_clock::time_point deadline);
  static void reader_main(std::shared_ptr<Client> self, process::Fd out);

  std::mutex child_mu_;
  std::unique_ptr<process::Child> child_;
  pid_t pid_ = -1;

  std::mutex stdin_mu_;
  process::Fd stdin_;

  std::mutex pending_mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> pending_;

  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex dead_mu_;
  bool dead_ = false;
};

// The process-wide slot (or a private one in tests): at most one start-up at
// a time; concurrent callers wait for it and then share its client.
class ClientSlot {
 public:
  explicit ClientSlot(SpawnOptions options = {}) : options_(std::move(options)) {}

  // The stored client while it is alive; otherwise a newly started one,
  // stored on success (a failed start leaves the slot as it was).
  Result<std::shared_ptr<Client>> get_or_spawn(std::stop_token stop = {});
  // The stored client, alive or not (tests).
  std::shared_ptr<Client> current() const;
  // How this slot starts its server (the one-shot fallback of a turn runs
  // the same program).
  const SpawnOptions& options() const { return options_; }

 private:
  SpawnOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool starting_ = false;
  std::shared_ptr<Client> client_;
};

// The application's slot (never destroyed).
std::shared_ptr<ClientSlot> global_slot();

// Hooks of one turn: a stop token for the whole operation, and a callback
// under the stdin lock before "turn/start" is written (false: not written).
struct TurnControl {
  std::stop_token stop;
  std::function<bool()> before_turn_start;
};

// Continues a Codex thread with one user turn: "thread/resume" (its outcome
// ignored), then "turn/start". Success means the server accepted the turn.
Result<void> send_user_turn(ClientSlot& slot, std::string_view thread_id,
                            const std::optional<std::filesystem::path>& cwd, const std::vector<events::TurnInputItem>& input,
                            const TurnControl& control = {});
// The same through the application's slot.
Result<void> send_user_turn(std::string_view thread_id, const std::optional<std::filesystem::path>& cwd,
                            const std::vector<events::TurnInputItem>& input, const TurnControl& control = {});

}  // namespace korvane::agents::codex_app_server
