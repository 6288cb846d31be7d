// The one request record every session is started from, and its readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "events/post_session.hpp"

namespace korvane::runtime {

struct CreateSessionArgs {
  json::PathOrId runtime_kind;
  json::PathOrId workspace_path;
  std::string prompt;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::vector<std::string>> args;
  std::optional<json::PathOrId> project_id;
  std::optional<json::PathOrId> issue_id;
  std::optional<json::PathOrId> agent_id;
  std::optional<json::PathOrId> task_id;
  std::optional<std::uint32_t> max_retries;
  std::optional<json::PathOrId> prior_session_id;
  std::optional<json::PathOrId> parent_session_id;
  std::optional<std::uint32_t> retry_count;
  std::optional<bool> sandbox;
  std::optional<json::PathOrId> sandbox_profile;
  std::optional<events::PostSessionOptions> post_session_options;
  std::optional<json::PathOrId> session_id_override;
  std::optional<bool> cloud_mirror;
  std::optional<bool> close_stdin_after_prompt;
  std::optional<bool> tmux;
  std::optional<json::PathOrId> mode_id;

  bool operator==(const CreateSessionArgs&) const = default;

  static constexpr std::size_t kFieldCount = 21;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("runtime_kind", s.runtime_kind);
    f("workspace_path", s.workspace_path);
    f("prompt", s.prompt);
    f("env", s.env);
    f("args", s.args);
    f("project_id", s.project_id);
    f("issue_id", s.issue_id);
    f("agent_id", s.agent_id);
    f("task_id", s.task_id);
    f("max_retries", s.max_retries);
    f("prior_session_id", s.prior_session_id);
    f("parent_session_id", s.parent_session_id);
    f("retry_count", s.retry_count);
    f("sandbox", s.sandbox);
    f("sandbox_profile", s.sandbox_profile);
    f("post_session_options", s.post_session_options);
    f("session_id_override", s.session_id_override);
    f("cloud_mirror", s.cloud_mirror);
    f("close_stdin_after_prompt", s.close_stdin_after_prompt);
    f("tmux", s.tmux);
    f("mode_id", s.mode_id);
  }

  // Object form: the 21 keys, unknown keys ignored, null meaning absent.
  static Result<CreateSessionArgs> from_object(const json::Node& node);
  // Sequence form: the field values in declaration order; the first three are
  // required, the rest may be left off at the end; more than 21 fail.
  static Result<CreateSessionArgs> from_sequence(const json::Node& node);
  // Either form, by the node's kind.
  static Result<CreateSessionArgs> from_node(const json::Node& node);
  static Result<CreateSessionArgs> from_text(std::string_view text);
};

// The seven post-session override keys a command payload carries beside the
// request's own keys.
inline constexpr std::string_view kPostSessionOverrideKeys[] = {
    "auto_test", "auto_commit", "auto_pr", "test_cmd", "commit_message_template", "pr_title_template",
    "pr_body_template"};

// Flattened form: the request's keys at the top level of a larger payload
// object; the override keys are set aside, everything else is read as the
// object form.
Result<CreateSessionArgs> read_flattened(const json::Node& payload);

}  // namespace korvane::runtime

template <>
struct korvane::json::Codec<korvane::runtime::CreateSessionArgs> {
  template <typename W>
  static void write(W& w, const korvane::runtime::CreateSessionArgs& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, korvane::runtime::CreateSessionArgs& out) {
    auto r = korvane::runtime::CreateSessionArgs::from_node(n);
    if (!r) return fail(std::move(r).error());
    out = std::move(*r);
    return {};
  }
};
