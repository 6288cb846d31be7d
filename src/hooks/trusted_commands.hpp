// Trusted-command rules: a rule lets one tool's calls through without asking
// the AI judge when the call's whole command text matches the rule's anchored
// pattern and holds none of its forbidden substrings. Patterns are compiled
// by RE2, whose matching time is linear in the text, so no pattern can stall
// the gate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_seq.hpp"

namespace re2 {
class RE2;
}

namespace korvane::hooks {

// One stored rule (its JSON keys are camelCase).
struct TrustedRuleSource {
  std::string id;
  std::string description;
  std::string tool_name;
  std::string command_pattern;  // must begin with "^" and end with "$"
  std::vector<std::string> deny_if_contains_any;
  std::string reason;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("description", s.description);
    f("toolName", s.tool_name);
    f("commandPattern", s.command_pattern);
    f("denyIfContainsAny", s.deny_if_contains_any, json::defaulted);
    f("reason", s.reason);
  }
  bool operator==(const TrustedRuleSource&) const = default;
};

// A versioned, ordered rule list. A present object without "version" reads
// as version 1; a parent without the list gets `TrustedRuleConfig::absent()`.
struct TrustedRuleConfig {
  std::uint32_t version = 1;
  std::vector<TrustedRuleSource> rules;

  static TrustedRuleConfig absent() { return TrustedRuleConfig{0, {}}; }

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version, json::defaulted);
    f("rules", s.rules, json::defaulted);
  }
  bool operator==(const TrustedRuleConfig&) const = default;
};

// A compiled rule (in memory only).
struct TrustedRule {
  std::string id;
  std::string tool_name;
  std::vector<std::string> deny_if_contains_any;
  std::string reason;
  std::shared_ptr<const re2::RE2> pattern;
};

namespace trusted_commands {

// The rules in source order; a rule whose pattern is not anchored with ^...$
// or does not compile is skipped with a warning. Never fails.
std::vector<TrustedRule> compile_rules(const TrustedRuleConfig& config);

// Whether the command chains or redirects (";", "&", "|", a backquote, "$(",
// ">", "<", a line break): such a command is never allowed by a rule.
bool chains_or_redirects(std::string_view command);

// The first rule whose tool name equals `tool_name` exactly, whose pattern
// matches the whole command and none of whose forbidden substrings occurs in
// it; none for a command that chains or redirects.
std::optional<TrustedRule> match_trusted(const std::vector<TrustedRule>& rules, std::string_view tool_name,
                                         std::string_view command);

}  // namespace trusted_commands

namespace policy_json {

// Reads a record from its object form or its array form, from the record's
// own defaults.
template <class T>
Result<void> read(const json::Node& n, T& out) {
  return json::read_object_or_fields(n, out);
}

template <class W, class T>
void write(W& w, const T& v) {
  w.begin_object();
  json::write_fields(w, v);
  w.end_object();
}

}  // namespace policy_json
}  // namespace korvane::hooks

template <>
struct korvane::json::Codec<korvane::hooks::TrustedRuleSource> {
  template <class W>
  static void write(W& w, const korvane::hooks::TrustedRuleSource& v) { korvane::hooks::policy_json::write(w, v); }
  static Result<void> read(const Node& n, korvane::hooks::TrustedRuleSource& out) {
    return korvane::hooks::policy_json::read(n, out);
  }
};

template <>
struct korvane::json::Codec<korvane::hooks::TrustedRuleConfig> {
  template <class W>
  static void write(W& w, const korvane::hooks::TrustedRuleConfig& v) { korvane::hooks::policy_json::write(w, v); }
  static Result<void> read(const Node& n, korvane::hooks::TrustedRuleConfig& out) {
    return korvane::hooks::policy_json::read(n, out);
  }
};
