#include "hooks/trusted_commands.hpp"

#include <re2/re2.h>

#include "base/logging.hpp"

namespace korvane::hooks::trusted_commands {

namespace {
constexpr const char* kTarget = "korvane_lib";
}

std::vector<TrustedRule> compile_rules(const TrustedRuleConfig& config) {
  std::vector<TrustedRule> out;
  for (const auto& rule : config.rules) {
    const std::string& p = rule.command_pattern;
    if (p.empty() || p.front() != '^' || p.back() != '$') {
      logging::warn(kTarget, "trusted_commands: skipping rule whose pattern is not anchored with ^/$",
                    {{"rule_id", logging::outside(rule.id)}, {"pattern", logging::outside(p)}});
      continue;
    }
    RE2::Options options;  // case-sensitive; ^ and $ only at the ends; "." no line break
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(p, options);
    if (!re->ok()) {
      logging::warn(kTarget, "trusted_commands: skipping rule with invalid regex",
                    {{"rule_id", logging::outside(rule.id)}, {"error", logging::outside(re->error())}});
      continue;
    }
    out.push_back(TrustedRule{rule.id, rule.tool_name, rule.deny_if_contains_any, rule.reason, std::move(re)});
  }
  return out;
}

bool chains_or_redirects(std::string_view command) {
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ';' || c == '&' || c == '|' || c == '`' || c == '>' || c == '<' || c == '\n' || c == '\r') return true;
    if (c == '$' && i + 1 < command.size() && command[i + 1] == '(') return true;
  }
  return false;
}

std::optional<TrustedRule> match_trusted(const std::vector<TrustedRule>& rules, std::string_view tool_name,
                                         std::string_view command) {
  if (chains_or_redirects(command)) return std::nullopt;
  for (const auto& rule : rules) {
    if (rule.tool_name != tool_name) continue;
    if (!RE2::FullMatch(re2::StringPiece(command.data(), command.size()), *rule.pattern)) continue;
    bool vetoed = false;
    for (const auto& word : rule.deny_if_contains_any) {
      if (command.find(word) != std::string_view::npos) {
        vetoed = true;
        break;
      }
    }
    if (!vetoed) return rule;
  }
  return std::nullopt;
}

}  // namespace korvane::hooks::trusted_commands
