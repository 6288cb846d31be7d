// Records of the post-session pipeline (tests, commit, pull request).
#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

namespace korvane::events {

// What the post-session pipeline of a session is to do.
struct PostSessionOptions {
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

}  // namespace korvane::events
