/*
 * Decides whether a command is covered by a configured rule, and turns stored rules into compiled
 * ones. Stored patterns pass the anchoring check and then RE2: one entry point reports the first
 * bad rule, another drops bad rules with a warning and keeps the rest. Matching turns away chained
 * or redirecting commands first, reduces the others to unquoted words joined by spaces, and
 * returns the first rule that matches without a veto. Compiled lists are kept in a process-wide
 * cache guarded by a mutex.
 */
#include "hooks/trusted_commands.hpp"

#include <re2/re2.h>

#include <list>
#include <mutex>

#include "base/logging.hpp"

namespace korvane::hooks::trusted_commands {

namespace {
constexpr const char* kTrustedCommandsLog = "korvane_lib";

// Whether the pattern's character at `i` is escaped by an odd run of
// backslashes before it.
bool escaped(std::string_view p, std::size_t i) {
  std::size_t n = 0;
  while (i > n && p[i - n - 1] == '\\') ++n;
  // An even run is only escaped backslashes: in `^a\$` the dollar has one before it and is
  // escaped, in `^a\\$` it has two and still anchors.
  return n % 2 == 1;
}

// The pattern's top-level alternatives (split on "|" outside groups and
// character classes).
std::vector<std::string_view> top_level_branches(std::string_view p) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool in_class = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;  // the escaped character
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      // Without this step the "]" in `[]|]` would close the class, and the "|" inside it would be
      // taken for a split.
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;  // a leading "]" is literal
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == '|' && depth == 0) {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(p.substr(start));
  return out;
}

}  // namespace

std::optional<std::string> anchoring_problem(std::string_view p) {
  // \Q...\E quotes what stands between, "|" and ")" included, so the text
  // would no longer split where RE2 splits it: refused rather than parsed.
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (p[i + 1] == 'Q' || p[i + 1] == 'E') {
      return std::string("the pattern uses \\Q...\\E quoting, which trusted rules do not accept; escape each character instead");
    }
    // Skipping the pair keeps `\\Q`, an escaped backslash followed by a plain Q, from being read
    // as quoting.
    ++i;  // the escaped character
  }
  if (p.empty() || p.front() != '^' || p.back() != '$' || escaped(p, p.size() - 1)) {
    return std::string("the pattern is not anchored with ^ at its start and $ at its end");
  }
  auto branches = top_level_branches(p);
  // A single branch is the whole pattern, tested above. `^a$|b.*$` passes that test but splits
  // into `^a$` and `b.*$`, and the second is refused.
  if (branches.size() > 1) {
    for (auto b : branches) {
      if (b.empty() || b.front() != '^' || b.back() != '$' || escaped(b, b.size() - 1)) {
        return "the top-level alternative \"" + std::string(b) +
               "\" is not anchored with ^ and $ itself; group the alternatives: ^(a|b)$";
      }
    }
  }
  return std::nullopt;
}

Result<void> check_rules(const TrustedRuleConfig& config) {
  for (const auto& rule : config.rules) {
    // The first bad rule ends the check, so later ones go unreported until it is corrected.
    if (auto why = anchoring_problem(rule.command_pattern)) return failf("rule {}: {}", excerpt(rule.id), *why);
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(rule.command_pattern, options);
    if (!re.ok()) return failf("rule {}: the pattern does not compile: {}", excerpt(rule.id), excerpt(re.error()));
  }
  return {};
}

std::vector<TrustedRule> compile_rules(const TrustedRuleConfig& config) {
  std::vector<TrustedRule> out;
  for (const auto& rule : config.rules) {
    const std::string& p = rule.command_pattern;
    if (p.empty() || p.front() != '^' || p.back() != '$') {
      logging::warn(kTrustedCommandsLog, "trusted_commands: skipping rule whose pattern is not anchored with ^/$",
                    {{"rule_id", logging::outside(rule.id)}, {"pattern", logging::outside(p)}});
      continue;
    }
    if (auto why = anchoring_problem(p)) {
      logging::warn(kTrustedCommandsLog, "trusted_commands: skipping rule whose top-level alternative is not anchored",
                    {{"rule_id", logging::outside(rule.id)}, {"pattern", logging::outside(p)}, {"reason", *why}});
      continue;
    }
    RE2::Options options;  // case-sensitive; ^ and $ only at the ends; "." no line break
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(p, options);
    if (!re->ok()) {
      logging::warn(kTrustedCommandsLog, "trusted_commands: skipping rule with invalid regex",
                    {{"rule_id", logging::outside(rule.id)}, {"error", logging::outside(re->error())}});
      continue;
    }
    // Copies of the rule, such as the one match_trusted returns, share this one compiled pattern.
    out.push_back(TrustedRule{rule.id, rule.tool_name, rule.deny_if_contains_any, rule.reason, std::move(re)});
  }
  return out;
}

std::shared_ptr<const std::vector<TrustedRule>> compile_rules_cached(const TrustedRuleConfig& config) {
  struct Entry {
    TrustedRuleConfig source;
    std::shared_ptr<const std::vector<TrustedRule>> compiled;
  };
  static std::mutex mu;
  static std::list<Entry> entries;  // most recently used first
  constexpr std::size_t kKept = 16;
  {
    // The lock is not held while compiling, so a slow compilation does not hold up hits. Two
    // callers that miss together may each insert an equal entry; either one serves.
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->source.rules.size() == config.rules.size() && it->source == config) {
        // splice relinks the node without copying it. The returned pointer keeps its rules alive
        // even after the entry is evicted.
        entries.splice(entries.begin(), entries, it);
        return entries.front().compiled;
      }
    }
  }
  auto compiled = std::make_shared<const std::vector<TrustedRule>>(compile_rules(config));
  std::lock_guard lock(mu);
  entries.push_front(Entry{config, compiled});
  if (entries.size() > kKept) entries.pop_back();
  return compiled;
}

std::optional<std::vector<std::string>> shell_words(std::string_view s, Unquote mode) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: `a '' b` gives three words, the middle one
  // empty.
  bool in_word = false;
  const bool strict = mode == Unquote::Strict;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Tested before in_word is set, so it neither starts nor ends a word: `a`, backslash, line
    // break, `b` gives `ab`.
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {  // a line continuation, gone before words are made
      ++i;
      continue;
    }
    if (c == '#' && !in_word) {  // a comment, to the end of the line
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      word += s[++i];
    } else if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        char d = s[j];
        if (d == '\\' && j + 1 < s.size()) {
          char e = s[j + 1];
          // Between double quotes a backslash escapes only these and a line break; before another
          // character it stays, and that character is read on the next pass.
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            ++j;
          } else if (e == '\n') {
            ++j;
          } else {
            word += d;
          }
          continue;
        }
        // Globs and braces are literal between double quotes, so only these two are refused here.
        if ((d == '$' || d == '`') && strict) return std::nullopt;
        word += d;
      }
      if (j >= s.size()) return std::nullopt;
      i = j;
    } else {
      if (strict && (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || c == '{' || c == '}')) {
        return std::nullopt;
      }
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool chains_or_redirects(std::string_view command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    // Quotes are not considered, so `echo "a;b"` counts as chaining too.
    if (c == ';' || c == '&' || c == '|' || c == '`' || c == '>' || c == '<' || c == '\n' || c == '\r') return true;
    if (c == '$' && i + 1 < command.size() && command[i + 1] == '(') return true;
  }
  return false;
}

std::optional<TrustedRule> match_trusted(const std::vector<TrustedRule>& rules, std::string_view tool_name,
                                         std::string_view command) {
  if (chains_or_redirects(command)) return std::nullopt;
  auto words = shell_words(command);
  if (!words) return std::nullopt;
  std::string unquoted;
  for (const auto& w : *words) {
    if (!unquoted.empty()) unquoted += ' ';
    unquoted += w;
  }
  for (const auto& rule : rules) {
    if (rule.tool_name != tool_name) continue;
    if (!RE2::FullMatch(unquoted, *rule.pattern)) continue;
    bool vetoed = false;
    for (const auto& word : rule.deny_if_contains_any) {
      // `--out""put` holds `--output` only once unquoted, while the raw text still has what
      // unquoting drops, such as a comment. An empty forbidden string is found in every command,
      // so it always vetoes.
      if (unquoted.find(word) != std::string::npos || command.find(word) != std::string_view::npos) {
        vetoed = true;
        break;
      }
    }
    // A veto rules out this rule alone; a later one may still match.
    if (!vetoed) return rule;
  }
  return std::nullopt;
}

}  // namespace korvane::hooks::trusted_commands
