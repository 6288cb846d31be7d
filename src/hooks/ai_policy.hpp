// A project's AI policy, `.tamrel/ai-policy.json` at the project's root: a
// replacement for the judge's system prompt, a knowledge-base document id and
// the project's trusted-command rules.
//
// The file lives in the repository, which the agent itself can write. So the
// gate uses a project policy only when this app saved that exact content: each
// save records the file's SHA-256 under `~/.korvane`, and `load_trusted`
// ignores (with a warning naming the file) a policy whose bytes differ. The
// record is keyed on the repository root as given; a `.tamrel` folder or
// policy file that is a symbolic link is refused by every operation, so no
// repository borrows another project's policy or trust.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hooks/trusted_commands.hpp"

namespace korvane::hooks {

struct AiPolicyConfig {
  std::uint32_t version = 0;
  std::optional<std::string> system_prompt_override;
  std::optional<json::PathOrId> knowledge_base_doc_id;
  TrustedRuleConfig trusted_rules = TrustedRuleConfig::absent();

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("version", s.version, json::defaulted);
    f("system_prompt_override", s.system_prompt_override);
    f("knowledge_base_doc_id", s.knowledge_base_doc_id);
    f("trusted_rules", s.trusted_rules, json::defaulted);
  }
  bool operator==(const AiPolicyConfig&) const = default;
};

namespace ai_policy {

// `<repo>/.tamrel/ai-policy.json` (the path is used as given).
std::string policy_path(const std::string& repo);
// The record from JSON text (object or array form).
Result<AiPolicyConfig> parse(std::string_view text);

// The project's policy; none without a file. Errors: "reading <path>",
// "parsing <path>".
Result<std::optional<AiPolicyConfig>> load(const std::string& repo);
// Writes the policy (pretty, atomically), creating `.tamrel`, and records the
// written content's hash as saved by this app.
Result<void> save(const std::string& repo, const AiPolicyConfig& policy);
// Like `load`, but a file whose content this app did not save is ignored
// with a warning (none).
Result<std::optional<AiPolicyConfig>> load_trusted(const std::string& repo);

// A trust record that does not parse is moved aside
// (`trusted-project-policies.json.corrupt-<stamp>`, logged) and read as
// empty: every project policy is untrusted until it is saved again. `notice`
// is told where the record went, once for each record moved aside (start-up
// makes it a notification).
void on_trust_reset(std::function<void(const std::string& kept)> notice);

}  // namespace ai_policy
}  // namespace korvane::hooks

template <>
struct korvane::json::Codec<korvane::hooks::AiPolicyConfig> {
  template <class W>
  static void write(W& w, const korvane::hooks::AiPolicyConfig& v) { korvane::hooks::policy_json::write(w, v); }
  static Result<void> read(const Node& n, korvane::hooks::AiPolicyConfig& out) {
    return korvane::hooks::policy_json::read(n, out);
  }
};
