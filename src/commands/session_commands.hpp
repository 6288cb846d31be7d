// The session commands of the pages: starting a session (new, retry, resume,
// a skill run), and looking at and steering the sessions the runtime manager
// knows (stop, fetch, list, input, answers, the event log, a terminal attached
// to a tmux session). The bodies hand the work to the runtime manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_seq.hpp"
#include "commands/commands.hpp"
#include "events/events.hpp"
#include "runtime/session_request.hpp"

namespace korvane::commands {

// `args` of runtime_create_session: the request's fields and seven
// post-session overrides at one level; an object only.
struct RuntimeCreateSessionPayload {
  runtime::CreateSessionArgs request;
  std::optional<bool> auto_test;
  std::optional<bool> auto_commit;
  std::optional<bool> auto_pr;
  std::optional<std::string> test_cmd;
  std::optional<std::string> commit_message_template;
  std::optional<std::string> pr_title_template;
  std::optional<std::string> pr_body_template;

  // The request with the given overrides merged into its post-session
  // options (left as sent when no override is given).
  runtime::CreateSessionArgs merged() const;
};

struct RuntimeRetrySessionArgs {
  static constexpr std::string_view struct_name = "RuntimeRetrySessionArgs";
  json::PathOrId session_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
  }
};

struct RuntimeResumeSessionArgs {
  static constexpr std::string_view struct_name = "RuntimeResumeSessionArgs";
  json::PathOrId session_id;
  std::optional<std::string> prompt_override;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("prompt_override", s.prompt_override);
  }
};

struct RuntimeStopArgs {
  static constexpr std::string_view struct_name = "RuntimeStopArgs";
  json::PathOrId session_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
  }
};

struct RuntimeGetSessionArgs {
  static constexpr std::string_view struct_name = "RuntimeGetSessionArgs";
  json::PathOrId session_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
  }
};

struct ListSessionsFilter {
  static constexpr std::string_view struct_name = "ListSessionsFilter";
  std::optional<json::PathOrId> runtime_kind;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("runtime_kind", s.runtime_kind);
  }
};

struct RuntimeSendInputArgs {
  static constexpr std::string_view struct_name = "RuntimeSendInputArgs";
  json::PathOrId session_id;
  std::string text;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("text", s.text);
  }
};

struct RuntimeResolveApprovalArgs {
  static constexpr std::string_view struct_name = "RuntimeResolveApprovalArgs";
  json::PathOrId session_id;
  json::PathOrId request_id;
  json::PathOrId option_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("request_id", s.request_id);
    f("option_id", s.option_id);
  }
};

struct RuntimeResolveElicitationArgs {
  static constexpr std::string_view struct_name = "RuntimeResolveElicitationArgs";
  json::PathOrId session_id;
  json::PathOrId request_id;
  std::string value;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("request_id", s.request_id);
    f("value", s.value);
  }
};

struct ReadLogArgs {
  static constexpr std::string_view struct_name = "ReadLogArgs";
  json::PathOrId session_id;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  // Paging: "" (from `offset`) or the `next_cursor` of the previous page;
  // with it the answer is a `LogPageAnswer`, without it the events alone.
  std::optional<json::PathOrId> cursor;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("session_id", s.session_id);
    f("offset", s.offset);
    f("limit", s.limit);
    f("cursor", s.cursor);
  }
};

// runtime_read_session_log reads at most this many events when the page
// names no `limit`, and never more than the most, whatever it names.
inline constexpr std::uint64_t kDefaultLogPage = 1000;
inline constexpr std::uint64_t kMostLogPage = 10000;

// One page of a session's log.
struct LogPageAnswer {
  std::vector<events::SessionEvent> events;
  std::string next_cursor;    // where the next page starts
  std::uint64_t next_offset;  // the same as a line number
  std::uint64_t total;        // whole lines in the log now
  bool more;                  // whole lines follow this page
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("events", s.events);
    f("next_cursor", s.next_cursor);
    f("next_offset", s.next_offset);
    f("total", s.total);
    f("more", s.more);
  }
};

// `payload` of run_skill.
struct RunSkillPayload {
  static constexpr std::string_view struct_name = "RunSkillPayload";
  json::PathOrId skill;
  json::PathOrId project_path;
  std::optional<json::PathOrId> project_id;
  std::optional<json::Value> params;  // absent or null: null
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("skill", s.skill);
    f("project_path", s.project_path);
    f("project_id", s.project_id);
    f("params", s.params);
  }
};

// The prompt that has the Claude CLI invoke a skill with its parameters.
std::string build_run_skill_prompt(std::string_view skill, const json::Value& params);

// A skill name that names one folder of the library: not empty, not "." or
// "..", without "/" or "\".
bool is_plain_skill_name(std::string_view skill);

void register_session_commands(CommandTable& table);

}  // namespace korvane::commands

template <>
struct korvane::json::Codec<korvane::commands::RuntimeCreateSessionPayload> {
  static Result<void> read(const Node& n, korvane::commands::RuntimeCreateSessionPayload& out);
};
