// The policy commands of the pages: the global hook policy, a project's AI
// policy, the managed Claude hook and the permission lists of the Claude
// CLI's user settings. They keep nothing in memory: every call reads or
// writes the files afresh, and the hook gate reads the policy files for each
// tool call it decides, so a saved policy applies from the next call on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hooks/ai_policy.hpp"
#include "hooks/hook_policy.hpp"
#include "platform/shell.hpp"

namespace korvane::commands {

// The allow, deny and ask lists of the Claude CLI's permission rules.
struct ClaudePermissions {
  static constexpr std::string_view struct_name = "ClaudePermissions";
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> ask;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("allow", s.allow, json::defaulted);
    f("deny", s.deny, json::defaulted);
    f("ask", s.ask, json::defaulted);
  }
  bool operator==(const ClaudePermissions&) const = default;

  // The three lists under "permissions" of the settings; anything missing or
  // of another shape reads as an empty list, elements that are not text are
  // skipped. Never fails.
  static ClaudePermissions from_settings_value(const json::Value& settings);
  // Sets the three lists under "permissions", keeping every other key. A
  // settings value that is not an object becomes one; a missing or null
  // "permissions" becomes an object. A "permissions" value of another kind
  // is refused ("settings.json 'permissions' field must be a JSON object")
  // and nothing is changed.
  Result<void> merge_into(json::Value& settings) const;
};

// What `claude_permissions_save` receives: a list that is left out (or null)
// stays as the settings file has it; only the lists given are replaced.
struct ClaudePermissionsUpdate {
  static constexpr std::string_view struct_name = "ClaudePermissions";
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<std::string>> deny;
  std::optional<std::vector<std::string>> ask;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("allow", s.allow);
    f("deny", s.deny);
    f("ask", s.ask);
  }
  // Like ClaudePermissions::merge_into for the lists given.
  Result<void> merge_into(json::Value& settings) const;
};

// The global hook policy (the built-in one without a file).
Result<hooks::HookPolicyConfig> hook_policy_get();
// What a save of the hook policy answers when it kept a file that did not
// parse (else the answer is null): where that file went.
struct KeptAside {
  std::string kept_aside;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kept_aside", s.kept_aside);
  }
};
Result<std::optional<KeptAside>> hook_policy_save(const hooks::HookPolicyConfig& config);
// Tells the person (once, as a notification) that `what` did not parse and
// is kept at `path`; a notification that cannot be shown is logged.
void tell_kept_aside(const platform::AppHandle& app, std::string_view what, const std::string& path);

// The project's AI policy at `<repo>/.tamrel/ai-policy.json`; none without a
// file. The path is used as the page sends it.
Result<std::optional<hooks::AiPolicyConfig>> ai_policy_get(const std::string& repo_path);
Result<void> ai_policy_save(const std::string& repo_path, const hooks::AiPolicyConfig& config);

// The managed Claude hook: installs it again, or removes its settings
// entries (the script and the secret stay).
Result<void> install_claude_hooks();
Result<void> uninstall_claude_hooks();

// The permission lists of `~/.claude/settings.json`. Saving replaces the
// three lists (a list left out is cleared) and keeps every other key; a file
// that cannot be read as a JSON object is refused and left as it is.
Result<ClaudePermissions> claude_permissions_get();
Result<void> claude_permissions_save(const ClaudePermissions& permissions);
Result<void> claude_permissions_save(const ClaudePermissionsUpdate& update);

}  // namespace korvane::commands
