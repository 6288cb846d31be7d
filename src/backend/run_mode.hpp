// A backend run mode and the judge policy it carries: what the AI judge reads
// of a mode, and what the hook gate builds in memory for each judged tool call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::backend {

// The judge policy. Read from an object or from an array in field order;
// missing keys take these defaults, other keys are ignored, a repeated key is
// an error. Written as an object in field order (`guidance` null when absent).
struct JudgePolicyData {
  double confidence_threshold = 0.7;
  bool allow_shell = false;
  bool allow_patch = true;
  std::string on_low_confidence;
  std::optional<std::string> guidance;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("confidence_threshold", s.confidence_threshold, json::defaulted);
    f("allow_shell", s.allow_shell, json::defaulted);
    f("allow_patch", s.allow_patch, json::defaulted);
    f("on_low_confidence", s.on_low_confidence, json::defaulted);
    f("guidance", s.guidance);
  }
  bool operator==(const JudgePolicyData&) const = default;
};

// A run mode as the backend serves it.
struct RunModeData {
  std::string id;
  std::string name;
  std::string system_prompt;
  std::vector<std::string> allow_writes;
  JudgePolicyData judge_policy;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("name", s.name);
    f("system_prompt", s.system_prompt);
    f("allow_writes", s.allow_writes);
    f("judge_policy", s.judge_policy);
  }
  bool operator==(const RunModeData&) const = default;
};

namespace run_mode {
// The judge policy from an object or an array (see JudgePolicyData).
Result<void> read_policy(const json::Node& n, JudgePolicyData& out);
}  // namespace run_mode

}  // namespace korvane::backend

template <>
struct korvane::json::Codec<korvane::backend::JudgePolicyData> {
  template <class W>
  static void write(W& w, const korvane::backend::JudgePolicyData& v) {
    w.begin_object();
    korvane::json::write_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, korvane::backend::JudgePolicyData& out) {
    return korvane::backend::run_mode::read_policy(n, out);
  }
};
