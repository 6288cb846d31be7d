// Trusted-command rules: a rule lets one tool's calls through without asking
// the AI judge when the call's whole command matches the rule's anchored
// pattern and holds none of its forbidden substrings. Both are matched on the
// command as the shell will see it: its words after shell unquoting, joined
// by single spaces (so `--out""put` is `--output`); a command that cannot be
// unquoted safely (an expansion, a glob, an open quote) is matched by no
// rule. Patterns are compiled by RE2, whose matching time is linear in the
// text, so no pattern can stall the gate.
//
// A pattern that ends in an open tail (".*", "( .*)?") also accepts options
// that make the command write files, such as `git log --output=x`: forbid
// them in "denyIfContainsAny" (for example "--output", "-o").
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

// Why a rule's pattern is refused: not anchored with ^...$, or a top-level
// alternative that is not anchored itself (`^a$|b.*$` would let every
// command that ends in anything through), or \Q...\E quoting (which hides
// from the check where RE2 splits the alternatives); none for a usable
// pattern (it may still fail to compile).
std::optional<std::string> anchoring_problem(std::string_view pattern);

// Every rule's refusal ("rule <id>: <why>"), for the places where rules are
// edited: anchoring problems and patterns that do not compile.
Result<void> check_rules(const TrustedRuleConfig& config);

// The rules in source order; a rule whose pattern is refused by
// `anchoring_problem` or does not compile is skipped with a warning. Never
// fails.
std::vector<TrustedRule> compile_rules(const TrustedRuleConfig& config);

// `compile_rules`, kept and reused while the rules are the same (compared
// whole, so the answer is always that of a fresh compilation).
std::shared_ptr<const std::vector<TrustedRule>> compile_rules_cached(const TrustedRuleConfig& config);

// How `shell_words` treats text whose words the shell would expand: Strict
// refuses it ("$", a backquote, an unquoted glob or brace), Lenient keeps it
// as written. Both refuse an unterminated quote or a trailing backslash.
enum class Unquote { Strict, Lenient };
// The command's words after the shell's quote removal (single quotes, double
// quotes with their backslash escapes, backslashes), without comments (an
// unquoted "#" that starts a word, to the end of its line); none when that
// cannot be done safely.
std::optional<std::vector<std::string>> shell_words(std::string_view command, Unquote mode = Unquote::Strict);

// Whether the command chains or redirects (";", "&", "|", a backquote, "$(",
// ">", "<", a line break): such a command is never allowed by a rule.
bool chains_or_redirects(std::string_view command);

// The first rule whose tool name equals `tool_name` exactly, whose pattern
// matches the whole unquoted command and none of whose forbidden substrings
// occurs in it; none for a command that chains, redirects or cannot be
// unquoted safely.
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
