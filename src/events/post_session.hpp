// Records of the post-session pipeline (tests, commit, pull request).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_seq.hpp"

namespace korvane::events {

// What the post-session pipeline of a session is to do.
struct PostSessionOptions {
  static constexpr std::string_view struct_name = "PostSessionOptions";
  bool auto_test = false;
  bool auto_commit = false;
  bool auto_pr = false;
  std::optional<std::string> test_cmd_override;
  std::optional<std::string> commit_message_template;
  std::optional<std::string> pr_title_template;
  std::optional<std::string> pr_body_template;

  bool operator==(const PostSessionOptions&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("auto_test", s.auto_test, json::defaulted);
    f("auto_commit", s.auto_commit, json::defaulted);
    f("auto_pr", s.auto_pr, json::defaulted);
    f("test_cmd_override", s.test_cmd_override);
    f("commit_message_template", s.commit_message_template);
    f("pr_title_template", s.pr_title_template);
    f("pr_body_template", s.pr_body_template);
  }
};

// The outcome of one post-session step.
struct StepResult {
  static constexpr std::string_view struct_name = "StepResult";
  bool passed = false;
  std::string message;

  bool operator==(const StepResult&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("passed", s.passed);
    f("message", s.message);
  }
};

// What the post-session pipeline did; a step that did not run is null.
struct PostSessionSummary {
  static constexpr std::string_view struct_name = "PostSessionSummary";
  std::optional<StepResult> test;
  std::optional<StepResult> commit;
  std::optional<StepResult> pr;

  bool operator==(const PostSessionSummary&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("test", s.test);
    f("commit", s.commit);
    f("pr", s.pr);
  }
};

// The seven top-level override keys of the create-session payload; a key
// that is present replaces that field of the request's options.
struct PostSessionOverrides {
  std::optional<bool> auto_test;
  std::optional<bool> auto_commit;
  std::optional<bool> auto_pr;
  std::optional<std::string> test_cmd;
  std::optional<std::string> commit_message_template;
  std::optional<std::string> pr_title_template;
  std::optional<std::string> pr_body_template;

  bool any() const {
    return auto_test || auto_commit || auto_pr || test_cmd || commit_message_template || pr_title_template ||
           pr_body_template;
  }
  bool operator==(const PostSessionOverrides&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("auto_test", s.auto_test);
    f("auto_commit", s.auto_commit);
    f("auto_pr", s.auto_pr);
    f("test_cmd", s.test_cmd);
    f("commit_message_template", s.commit_message_template);
    f("pr_title_template", s.pr_title_template);
    f("pr_body_template", s.pr_body_template);
  }
};

// With at least one override: the request's options (the defaults when it
// has none) with each present override put in; with none: the request's
// options unchanged.
std::optional<PostSessionOptions> apply_post_session_overrides(std::optional<PostSessionOptions> request,
                                                               const PostSessionOverrides& overrides);

// The options of a backend task: only when its input is an object in which
// "auto_commit" or "auto_pr" holds true; then auto_test false, the two flags
// from the input (a missing or non-boolean value is false), no texts.
std::optional<PostSessionOptions> options_from_task_input(const json::Value* input);

}  // namespace korvane::events
