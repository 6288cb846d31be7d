// The control channel's commands: the command frame the backend sends, the
// acknowledgement the device answers with, the record of recently seen command
// ids (kept by the daemon across reconnections), the work one command asks
// for, and the dispatcher that checks a frame and turns its outcome into an
// acknowledgement.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "events/threads.hpp"

namespace korvane::daemon {

// One command, read from the JSON text of one frame. A field is absent when
// its key is missing or null; only "type" is required.
struct DaemonCommandFrame {
  std::optional<std::string> id;
  std::string type;
  std::optional<std::string> session_id;
  std::optional<std::string> text;
  std::optional<std::string> reason;
  std::optional<std::string> runtime_id;
  std::optional<std::string> runtime_kind;
  std::optional<std::string> workspace_path;
  std::optional<std::string> prompt;
  std::optional<std::string> project_id;
  std::optional<std::string> issue_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> thread_id;
  std::optional<std::vector<events::TurnInputItem>> input;
  std::optional<std::uint64_t> tail_limit;
  std::optional<std::uint64_t> before_index;
  std::optional<std::string> identity_fingerprint;
  std::optional<std::uint64_t> from_offset;
  std::optional<std::string> request_id;
  std::optional<std::string> option_id;
  std::optional<std::string> value;

  static constexpr std::size_t kFieldCount = 24;

  bool operator==(const DaemonCommandFrame&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("type", s.type);
    f("session_id", s.session_id);
    f("text", s.text);
    f("reason", s.reason);
    f("runtime_id", s.runtime_id);
    f("runtime_kind", s.runtime_kind);
    f("workspace_path", s.workspace_path);
    f("prompt", s.prompt);
    f("project_id", s.project_id);
    f("issue_id", s.issue_id);
    f("agent_id", s.agent_id);
    f("task_id", s.task_id);
    f("args", s.args);
    f("env", s.env);
    f("thread_id", s.thread_id);
    f("input", s.input);
    f("tail_limit", s.tail_limit);
    f("before_index", s.before_index);
    f("identity_fingerprint", s.identity_fingerprint);
    f("from_offset", s.from_offset);
    f("request_id", s.request_id);
    f("option_id", s.option_id);
    f("value", s.value);
  }

  // Reads one frame's text: an object (unknown keys skipped, a repeated key
  // fails, "type" required) or an array of exactly the 24 values in field
  // order. Any other value fails naming "struct DaemonCommandFrame".
  static Result<DaemonCommandFrame> read(std::string_view text);
};

// The acknowledgement of one command.
struct AckFrame {
  std::string id;  // the empty text when the frame had none
  std::string type = "ack";
  bool ok = false;
  std::optional<std::string> error;
  std::optional<json::Value> data;

  bool operator==(const AckFrame&) const = default;

  static AckFrame err(std::string id, std::string message);
  static AckFrame success(std::string id, std::optional<json::Value> data = std::nullopt);

  // One compact object: "id", "type", "ok", then "error" and "data" only
  // when set (never null). Fails only when the data cannot be written.
  Result<std::string> to_json() const;
};

// The frame's id, or the acknowledgement to send instead ("missing_id" with
// the empty text as id).
tl::expected<std::string, AckFrame> require_id(const DaemonCommandFrame& frame);

// The work one command asks for.
struct SessionAction {
  struct SendInput {
    std::string session_id;
    std::string text;
  };
  struct StopSession {
    std::string session_id;
  };
  struct ClaimSession {
    std::string session_id;
    std::string reason;
  };
  struct ReleaseSession {
    std::string session_id;
  };
  struct RescanRuntimes {};
  struct ForgetRuntime {
    std::string runtime_id;
  };
  struct TaskAvailable {};
  struct StartSessionNow {
    std::string runtime_kind;
    std::string workspace_path;
    std::string prompt;
    std::optional<std::string> project_id;
    std::optional<std::string> issue_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
  };
  struct ListThreads {
    std::string runtime_kind;
    std::optional<std::string> workspace_path;
  };
  struct ReadThread {
    std::string runtime_kind;
    std::string thread_id;
    std::optional<std::string> workspace_path;
    std::optional<std::uint64_t> tail_limit;
    std::optional<std::uint64_t> before_index;
  };
  struct SendTurn {
    std::string runtime_kind;
    std::string thread_id;
    std::vector<events::TurnInputItem> input;
    std::optional<std::string> workspace_path;
  };
  struct SupportsAppServer {
    std::string runtime_kind;
  };
  struct ReadThreadDelta {
    std::string runtime_kind;
    std::string thread_id;
    std::optional<std::string> workspace_path;
    std::optional<std::string> identity_fingerprint;
    std::uint64_t from_offset = 0;
  };
  struct ResolveApproval {
    std::string session_id;
    std::string request_id;
    std::string option_id;
  };
  struct ResolveElicitation {
    std::string session_id;
    std::string request_id;
    std::string value;
  };

  using Variant = std::variant<SendInput, StopSession, ClaimSession, ReleaseSession, RescanRuntimes, ForgetRuntime,
                               TaskAvailable, StartSessionNow, ListThreads, ReadThread, SendTurn, SupportsAppServer,
                               ReadThreadDelta, ResolveApproval, ResolveElicitation>;
  Variant value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// One entry of the id record: the command is being handled, or it completed
// with this acknowledgement.
struct DedupEntry {
  struct InFlight {};
  struct Completed {
    AckFrame ack;
  };
  std::variant<InFlight, Completed> state;
};

// The record of recently seen command ids: the daemon keeps one for its whole
// life, so an id delivered again over a later connection is recognised. At
// most `capacity` ids are remembered; the oldest one is forgotten first.
class CommandDedup {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  explicit CommandDedup(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  struct Begin {
    enum class Kind { fresh, in_flight, completed } kind = Kind::fresh;
    std::optional<AckFrame> ack;  // for completed
  };

  // New ids are recorded as in flight (evicting the oldest beyond capacity).
  Begin begin(const std::string& id);
  // The command finished with this acknowledgement.
  void complete(const std::string& id, AckFrame ack);
  // The command produced no acknowledgement: forget the id.
  void abort(const std::string& id);

  std::size_t order_size() const;
  bool contains(const std::string& id) const;

 private:
  std::size_t capacity_;
  mutable std::mutex entries_mu_;
  std::unordered_map<std::string, DedupEntry> entries_;
  mutable std::mutex order_mu_;
  std::deque<std::string> order_;
};

// One item of a connection's outbound queue.
struct Outbound {
  struct Ack {
    AckFrame ack;
  };
  struct Pong {
    std::string at;
  };
  std::variant<Ack, Pong> value;
};

// Where the dispatcher queues pongs; never blocks, and an item for a writer
// that has ended is dropped.
using OutboundSink = std::function<void(Outbound)>;

// Carries out one action: a JSON value on success, or an error whose
// outermost message becomes the acknowledgement's error.
using SessionActionRunner = std::function<boost::asio::awaitable<Result<json::Value>>(SessionAction)>;

// Checks one frame, runs its action through `runner` and returns the
// acknowledgement to send, if any ("ping" and "task_available" have none).
boost::asio::awaitable<std::optional<AckFrame>> dispatch_command(DaemonCommandFrame frame, SessionActionRunner runner,
                                                                 OutboundSink outbound);

// The text frames the device sends besides acknowledgements.
std::string pong_text(std::string_view at);
std::string ping_text(std::string_view at);

}  // namespace korvane::daemon
