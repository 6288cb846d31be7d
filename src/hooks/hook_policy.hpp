// The global hook policy, `hook-policy.json` in the configuration directory:
// the judge's system prompt for tool calls, the judge policy and the global
// trusted-command rules. Read anew on every use; a missing file gives the
// built-in policy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/run_mode.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "hooks/trusted_commands.hpp"

namespace korvane::hooks {

// The judge policy lives with the run modes of the backend client.
using JudgePolicyData = backend::JudgePolicyData;

struct HookPolicyConfig {
  std::uint32_t version = 1;
  std::string system_prompt;
  JudgePolicyData judge_policy;
  TrustedRuleConfig trusted_rules = TrustedRuleConfig::absent();

  // The built-in policy.
  static HookPolicyConfig defaults();

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version, json::defaulted);
    f("system_prompt", s.system_prompt, json::defaulted);
    f("judge_policy", s.judge_policy, json::defaulted);
    f("trusted_rules", s.trusted_rules, json::defaulted);
  }
  bool operator==(const HookPolicyConfig&) const = default;
};

namespace hook_policy {

// The record from JSON text (object or array form; missing keys from the
// built-in policy).
Result<HookPolicyConfig> parse(std::string_view text);

// The policy file, or the built-in policy when it does not exist. Errors:
// the configuration directory's, "reading <path>", "parsing <path>".
Result<HookPolicyConfig> load();
// Writes the policy file (pretty, atomically, mode 0600). A file there that
// does not parse is moved aside first (`hook-policy.json.corrupt-<stamp>`,
// logged); returns where it went. Errors: the configuration directory's,
// "creating <dir>", "writing <path>".
Result<std::optional<std::filesystem::path>> save(const HookPolicyConfig& policy);

}  // namespace hook_policy
}  // namespace korvane::hooks
