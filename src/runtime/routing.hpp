// Model suggestion: which model class fits a task description.
//
// The task text is scored with two fixed keyword lists and its length; the
// score picks one of three model names and comes with a one-line rationale.
// Pure and fast: no I/O, no failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::runtime {

// The answer of the suggestion, fields in the order the command writes them.
struct ModelSuggestion {
  std::string model;      // "opus", "sonnet" or "haiku"
  std::string rationale;  // "{tier} complexity ({score}); hits=[a,b]; tokens={words}"
  std::uint8_t complexity = 0;  // the score, capped at 100

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("model", s.model);
    f("rationale", s.rationale);
    f("complexity", s.complexity);
  }
  bool operator==(const ModelSuggestion&) const = default;
};

namespace routing {

// Scores `task` and maps the score to a model.
ModelSuggestion suggest_model(std::string_view task);

}  // namespace routing
}  // namespace korvane::runtime
