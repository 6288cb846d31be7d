// Session events: the one record for everything that happens in a session,
// with its text form (compact JSON, declared member order) and value form
// (a tree whose objects list their keys in byte order).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "events/approval.hpp"
#include "events/threads.hpp"
#include "base/timefmt.hpp"

namespace korvane::events {

using korvane::now_rfc3339;

// Whether two texts are the same; a short one (a session id, a time stamp)
// is compared in words, without a call, as a line's fields are compared on
// every line of a busy session.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 64) return a == b;
  auto word = [](const char* p) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    return w;
  };
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) diff |= word(a.data() + i) ^ word(b.data() + i);
  if (i < n) diff |= word(a.data() + n - 8) ^ word(b.data() + n - 8);
  return diff == 0;
}

// Sets `to` to `from` unless it holds that already: a copy into a value that
// another thread reads then leaves the memory it shares alone.
inline void assign_if_changed(std::string& to, std::string_view from) {
  if (!same_text(to, from)) to.assign(from);
}

struct SessionStarted {
  static constexpr std::string_view tag = "session_started";
  std::string session_id;
  std::string runtime_id;
  std::string adapter;
  std::string workspace;
  std::string prompt;
  std::string at;
  bool operator==(const SessionStarted&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("runtime_id", s.runtime_id);
    f("adapter", s.adapter);
    f("workspace", s.workspace);
    f("prompt", s.prompt);
    f("at", s.at);
  }
};

struct Stdout {
  static constexpr std::string_view tag = "stdout";
  std::string session_id;
  std::string line;
  std::string at;
  bool operator==(const Stdout&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("line", s.line);
    f("at", s.at);
  }
};

struct Stderr {
  static constexpr std::string_view tag = "stderr";
  std::string session_id;
  std::string line;
  std::string at;
  bool operator==(const Stderr&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("line", s.line);
    f("at", s.at);
  }
};

struct WaitingForInput {
  static constexpr std::string_view tag = "waiting_for_input";
  std::string session_id;
  std::string hint;
  std::string at;
  bool operator==(const WaitingForInput&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("hint", s.hint);
    f("at", s.at);
  }
};

struct ToolCall {
  static constexpr std::string_view tag = "tool_call";
  std::string session_id;
  std::string tool;
  json::Value args_json;
  std::string at;
  bool operator==(const ToolCall&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("tool", s.tool);
    f("args_json", s.args_json);
    f("at", s.at);
  }
};

struct FileChanged {
  static constexpr std::string_view tag = "file_changed";
  std::string session_id;
  std::string path;
  std::string change_kind;
  std::string at;
  bool operator==(const FileChanged&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("path", s.path);
    f("change_kind", s.change_kind);
    f("at", s.at);
  }
};

struct CommandRunning {
  static constexpr std::string_view tag = "command_running";
  std::string session_id;
  std::string command;
  std::string at;
  bool operator==(const CommandRunning&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("command", s.command);
    f("at", s.at);
  }
};

struct CommandFinished {
  static constexpr std::string_view tag = "command_finished";
  std::string session_id;
  std::string command;
  std::optional<std::int32_t> exit_code;
  std::string at;
  bool operator==(const CommandFinished&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("command", s.command);
    f("exit_code", s.exit_code);
    f("at", s.at);
  }
};

struct Completed {
  static constexpr std::string_view tag = "completed";
  std::string session_id;
  std::optional<std::int32_t> exit_code;
  std::string at;
  bool operator==(const Completed&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("exit_code", s.exit_code);
    f("at", s.at);
  }
};

struct Failed {
  static constexpr std::string_view tag = "failed";
  std::string session_id;
  std::string message;
  std::string at;
  bool operator==(const Failed&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("message", s.message);
    f("at", s.at);
  }
};

struct Stopped {
  static constexpr std::string_view tag = "stopped";
  std::string session_id;
  std::string reason;
  std::string at;
  bool operator==(const Stopped&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("reason", s.reason);
    f("at", s.at);
  }
};

struct TestResult {
  static constexpr std::string_view tag = "test_result";
  std::string session_id;
  bool passed = false;
  std::string command;
  std::uint64_t duration_ms = 0;
  std::string tail;
  std::string at;
  bool operator==(const TestResult&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("passed", s.passed);
    f("command", s.command);
    f("duration_ms", s.duration_ms);
    f("tail", s.tail);
    f("at", s.at);
  }
};

struct TestFailed {
  static constexpr std::string_view tag = "test_failed";
  std::string session_id;
  std::string command;
  std::string error;
  std::string at;
  bool operator==(const TestFailed&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("command", s.command);
    f("error", s.error);
    f("at", s.at);
  }
};

struct CommitCreated {
  static constexpr std::string_view tag = "commit_created";
  std::string session_id;
  std::string sha;
  std::string message;
  std::string at;
  bool operator==(const CommitCreated&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("sha", s.sha);
    f("message", s.message);
    f("at", s.at);
  }
};

struct CommitFailed {
  static constexpr std::string_view tag = "commit_failed";
  std::string session_id;
  std::string error;
  std::string at;
  bool operator==(const CommitFailed&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("error", s.error);
    f("at", s.at);
  }
};

struct PrCreated {
  static constexpr std::string_view tag = "pr_created";
  std::string session_id;
  std::string url;
  std::optional<std::uint64_t> number;
  std::string at;
  bool operator==(const PrCreated&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("url", s.url);
    f("number", s.number);
    f("at", s.at);
  }
};

struct PrFailed {
  static constexpr std::string_view tag = "pr_failed";
  std::string session_id;
  std::string error;
  std::string at;
  bool operator==(const PrFailed&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("error", s.error);
    f("at", s.at);
  }
};

struct SessionResumed {
  static constexpr std::string_view tag = "session_resumed";
  std::string session_id;
  std::string parent_session_id;
  std::string at;
  bool operator==(const SessionResumed&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("parent_session_id", s.parent_session_id);
    f("at", s.at);
  }
};

struct RetryScheduled {
  static constexpr std::string_view tag = "retry_scheduled";
  std::string session_id;
  std::uint32_t retry_count = 0;
  std::string at;
  bool operator==(const RetryScheduled&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("retry_count", s.retry_count);
    f("at", s.at);
  }
};

struct ConcurrencyRejected {
  static constexpr std::string_view tag = "concurrency_rejected";
  std::string session_id;
  std::string kind;
  std::uint32_t limit = 0;
  std::string at;
  bool operator==(const ConcurrencyRejected&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("kind", s.kind);
    f("limit", s.limit);
    f("at", s.at);
  }
};

struct MemoryLoaded {
  static constexpr std::string_view tag = "memory_loaded";
  std::string session_id;
  bool project_memory_present = false;
  bool session_memory_present = false;
  std::string at;
  bool operator==(const MemoryLoaded&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("project_memory_present", s.project_memory_present);
    f("session_memory_present", s.session_memory_present);
    f("at", s.at);
  }
};

struct MemoryInjected {
  static constexpr std::string_view tag = "memory_injected";
  std::string session_id;
  std::string summary;
  std::string at;
  bool operator==(const MemoryInjected&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("summary", s.summary);
    f("at", s.at);
  }
};

struct SkillExtracted {
  static constexpr std::string_view tag = "skill_extracted";
  std::string session_id;
  std::string skill_id;
  std::uint8_t confidence = 0;
  std::string at;
  bool operator==(const SkillExtracted&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("skill_id", s.skill_id);
    f("confidence", s.confidence);
    f("at", s.at);
  }
};

struct SkillInjected {
  static constexpr std::string_view tag = "skill_injected";
  std::string session_id;
  std::string skill_id;
  std::string at;
  bool operator==(const SkillInjected&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("skill_id", s.skill_id);
    f("at", s.at);
  }
};

struct ExternalThreadDelta {
  static constexpr std::string_view tag = "external_thread_delta";
  std::string session_id;
  std::string runtime_kind;
  std::string thread_id;
  std::string workspace;
  ThreadIdentity identity;
  std::uint64_t from_offset = 0;
  std::uint64_t new_offset = 0;
  std::vector<EnvelopedThreadItem> items;
  bool reset = false;
  std::string at;
  bool operator==(const ExternalThreadDelta&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("runtime_kind", s.runtime_kind);
    f("thread_id", s.thread_id);
    f("workspace", s.workspace);
    f("identity", s.identity);
    f("from_offset", s.from_offset);
    f("new_offset", s.new_offset);
    f("items", s.items);
    f("reset", s.reset);
    f("at", s.at);
  }
};

struct ExternalThreadStatus {
  static constexpr std::string_view tag = "external_thread_status";
  std::string session_id;
  std::string runtime_kind;
  std::string thread_id;
  std::string workspace;
  ThreadStatus prev = ThreadStatus::thinking;
  ThreadStatus curr = ThreadStatus::thinking;
  std::string at;
  bool operator==(const ExternalThreadStatus&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("runtime_kind", s.runtime_kind);
    f("thread_id", s.thread_id);
    f("workspace", s.workspace);
    f("prev", s.prev);
    f("curr", s.curr);
    f("at", s.at);
  }
};

struct ExternalThreadAttention {
  static constexpr std::string_view tag = "external_thread_attention";
  std::string session_id;
  std::string runtime_kind;
  std::string thread_id;
  std::string workspace;
  std::string reason;
  std::string at;
  bool operator==(const ExternalThreadAttention&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("runtime_kind", s.runtime_kind);
    f("thread_id", s.thread_id);
    f("workspace", s.workspace);
    f("reason", s.reason);
    f("at", s.at);
  }
};

struct ApprovalRequested {
  static constexpr std::string_view tag = "approval_requested";
  std::string session_id;
  std::string request_id;
  std::string kind;
  std::string prompt;
  std::vector<ApprovalOption> options;
  std::string at;
  bool operator==(const ApprovalRequested&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("request_id", s.request_id);
    f("kind", s.kind);
    f("prompt", s.prompt);
    f("options", s.options);
    f("at", s.at);
  }
};

struct ApprovalResolved {
  static constexpr std::string_view tag = "approval_resolved";
  std::string session_id;
  std::string request_id;
  std::string chosen_option_id;
  std::string at;
  bool operator==(const ApprovalResolved&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("request_id", s.request_id);
    f("chosen_option_id", s.chosen_option_id);
    f("at", s.at);
  }
};

struct ElicitationRequested {
  static constexpr std::string_view tag = "elicitation_requested";
  std::string session_id;
  std::string request_id;
  std::string prompt;
  std::string at;
  bool operator==(const ElicitationRequested&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("request_id", s.request_id);
    f("prompt", s.prompt);
    f("at", s.at);
  }
};

struct ElicitationResolved {
  static constexpr std::string_view tag = "elicitation_resolved";
  std::string session_id;
  std::string request_id;
  std::string value;
  std::string at;
  bool operator==(const ElicitationResolved&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("request_id", s.request_id);
    f("value", s.value);
    f("at", s.at);
  }
};

struct DriverChanged {
  static constexpr std::string_view tag = "driver_changed";
  std::string session_id;
  std::string driver;
  std::string reason;
  std::string at;
  bool operator==(const DriverChanged&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("driver", s.driver);
    f("reason", s.reason);
    f("at", s.at);
  }
};


using SessionEventVariant = std::variant<
    events::SessionStarted,
    events::Stdout,
    events::Stderr,
    events::WaitingForInput,
    events::ToolCall,
    events::FileChanged,
    events::CommandRunning,
    events::CommandFinished,
    events::Completed,
    events::Failed,
    events::Stopped,
    events::TestResult,
    events::TestFailed,
    events::CommitCreated,
    events::CommitFailed,
    events::PrCreated,
    events::PrFailed,
    events::SessionResumed,
    events::RetryScheduled,
    events::ConcurrencyRejected,
    events::MemoryLoaded,
    events::MemoryInjected,
    events::SkillExtracted,
    events::SkillInjected,
    events::ExternalThreadDelta,
    events::ExternalThreadStatus,
    events::ExternalThreadAttention,
    events::ApprovalRequested,
    events::ApprovalResolved,
    events::ElicitationRequested,
    events::ElicitationResolved,
    events::DriverChanged>;

inline constexpr std::size_t kSessionEventVariants = std::variant_size_v<SessionEventVariant>;

// The 32 type tags in declaration order.
extern const std::array<std::string_view, kSessionEventVariants> kSessionEventTags;

class SessionEvent {
 public:
  SessionEvent() = default;
  template <typename V>
    requires std::is_constructible_v<SessionEventVariant, V&&>
  SessionEvent(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  const SessionEventVariant& variant() const { return v_; }
  SessionEventVariant& variant() { return v_; }

  template <typename V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  template <typename V>
  V* get_if() { return std::get_if<V>(&v_); }

  // The variant's tag, such as "stdout".
  std::string_view type_name() const;
  const std::string& session_id() const;
  const std::string& at() const;

  SessionEvent clone() const { return *this; }

  // Copies `value` into `slot` as assignment does; a line event into a line
  // event of the same stream leaves the texts that are already equal as they
  // are (a queue's copies of a session's lines then rewrite only the lines).
  friend void copy_into(SessionEvent& slot, const SessionEvent& value);
  // A line event (stdout or stderr) whose texts hold at most 1 KiB each: one
  // worth keeping so that the next line is copied into its storage.
  bool is_small_line() const;

  // Text form: compact JSON appended to `out`.
  void serialize_text(std::string& out) const;
  std::string to_text() const;
  // Value form: a JSON tree.
  json::Value to_value() const;

  // Reads one event from JSON text; every field that is not optional is required.
  static Result<SessionEvent> deserialize(std::string_view text);
  // The same through the parsed tree of the text (same result, same errors).
  static Result<SessionEvent> deserialize_via_tree(std::string_view text);
  // Reads one event from a parsed JSON object.
  static Result<SessionEvent> from_node(const json::Node& node);

  bool operator==(const SessionEvent&) const = default;

 private:
  SessionEventVariant v_;
};

// Line events of one stream that share their session and time stamp, packed
// into one value: the lines one after another in one text. A session's output
// arrives as such runs (the lines of one read), and a run goes through a queue
// or into the log as a whole.
struct LineRun {
  bool is_stderr = false;
  std::string session_id;
  std::string at;
  std::string text;               // the lines, one after another
  std::vector<std::size_t> ends;  // where each line ends in `text`

  std::size_t size() const { return ends.size(); }
  std::string_view line(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
  // The i-th line as its event.
  SessionEvent event(std::size_t i) const;
  // Whether `event` is a line event of this run's stream, session and time
  // stamp.
  bool takes(const SessionEvent& event) const;
  // Starts the run anew with the stream, session and time stamp of the line
  // event `first` and its line.
  void start(const SessionEvent& first);
  void add(std::string_view line) {
    text.append(line);
    ends.push_back(text.size());
  }
};

// The line of a line event (stdout or stderr); null for any other event.
inline const std::string* line_of(const SessionEvent& event) {
  if (const auto* out = event.get_if<Stdout>()) return &out->line;
  if (const auto* err = event.get_if<Stderr>()) return &err->line;
  return nullptr;
}

// A stretch of line events in a burst, [first, first + count): lines of one
// stream, session and time stamp one after another (count >= 1).
struct LineStretch {
  std::size_t first = 0;
  std::size_t count = 0;
};

// The stretches of the line events of `events`, in order: each line event is
// in exactly one, each as long as it can be.
std::vector<LineStretch> line_stretches(std::span<const SessionEvent> events);

// Appends events in their text form, as `serialize_text` does, to a log. The
// lines of a session come in runs that share the session and the time stamp:
// for such a run the text around the line is made once, by the same codec,
// and each line event of the run only has its line escaped.
class RecordWriter {
 public:
  void append(const SessionEvent& event, std::string& out);
  // Appends the records of a run's lines, each followed by a line feed, and
  // where each record ends (after its line feed) to `ends`: as `append` of
  // each line's event would.
  void append_run(const LineRun& run, std::string& out, std::vector<std::size_t>& ends);
  // The same for the run's lines from `first` (< the run's size) on, as many
  // as have records that fit in `room` bytes (judged before escaping), and
  // one at least; returns the index after the last line appended.
  std::size_t append_run(const LineRun& run, std::size_t first, std::size_t room, std::string& out,
                         std::vector<std::size_t>& ends);

 private:
  template <class Line>
  void append_line(const SessionEvent& event, const Line& line, std::string& out);
  // Makes the text around the line for records of `Line` with this session
  // and time stamp, unless the last run's is that; whether it could be made.
  template <class Line>
  bool frame(const std::string& session_id, const std::string& at);
  // A line's record in the frame made.
  void put(std::string_view line, std::string& out) const;

  // The last run: its event type (the variant's index), session and time
  // stamp, and the text of its records before and after the line, when that
  // could be made (`framed_`; otherwise the codec writes each record).
  std::size_t type_ = std::variant_npos;
  bool framed_ = false;
  std::string session_id_;
  std::string at_;
  std::string head_;
  std::string tail_;
};

// "[e1,e2]": the list form of a sequence of events ("[]" when empty).
std::string events_list_text(const std::vector<SessionEvent>& events);

}  // namespace korvane::events

template <>
struct korvane::json::Codec<korvane::events::SessionEvent> {
  template <typename W>
  static void write(W& w, const korvane::events::SessionEvent& e) {
    std::visit(
        [&w](const auto& v) {
          using V = std::remove_cvref_t<decltype(v)>;
          w.begin_object();
          if constexpr (std::is_same_v<W, TextWriter>) {
            static const std::string type_key = quoted("type");
            static const std::string tag = quoted(V::tag);
            w.quoted_key(type_key);
            w.quoted_string(tag);
          } else {
            w.key("type");
            w.string(V::tag);
          }
          write_fields(w, v);
          w.end_object();
        },
        e.variant());
  }
  static Result<void> read(const Node& n, korvane::events::SessionEvent& out) {
    auto r = korvane::events::SessionEvent::from_node(n);
    if (!r) return fail(std::move(r).error());
    out = std::move(*r);
    return {};
  }
};
