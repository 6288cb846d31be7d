#include "commands/policy_commands.hpp"

#include <array>
#include <mutex>

#include "base/logging.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/trusted_commands.hpp"

namespace korvane::commands {

namespace {

using json::Value;

constexpr std::string_view kPolicyCommandsLog = "korvane_lib::commands";

constexpr std::array<const char*, 3> kListKeys = {"allow", "deny", "ask"};

// The settings file is rewritten whole by three commands (two of them tasks,
// one on the shell's thread); one process-wide lock keeps two rewrites from
// losing each other's change.
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> text_elements(const Value& permissions, const char* key) {
  std::vector<std::string> out;
  if (!permissions.is_object()) return out;
  auto it = permissions.find(key);
  if (it == permissions.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

ClaudePermissions ClaudePermissions::from_settings_value(const Value& settings) {
  ClaudePermissions out;
  if (!settings.is_object()) return out;
  auto it = settings.find("permissions");
  if (it == settings.end()) return out;
  out.allow = text_elements(*it, "allow");
  out.deny = text_elements(*it, "deny");
  out.ask = text_elements(*it, "ask");
  return out;
}

Result<void> ClaudePermissions::merge_into(Value& settings) const {
  return ClaudePermissionsUpdate{allow, deny, ask}.merge_into(settings);
}

Result<void> ClaudePermissionsUpdate::merge_into(Value& settings) const {
  if (!settings.is_object()) settings = Value::object();
  auto it = settings.find("permissions");
  if (it != settings.end() && !it->is_object() && !it->is_null()) {
    return fail("settings.json 'permissions' field must be a JSON object");
  }
  Value& permissions = settings["permissions"];
  if (!permissions.is_object()) permissions = Value::object();
  const std::array<const std::optional<std::vector<std::string>>*, 3> lists = {&allow, &deny, &ask};
  for (std::size_t i = 0; i < kListKeys.size(); ++i) {
    if (!*lists[i]) continue;
    Value array = Value::array();
    for (const auto& rule : **lists[i]) array.push_back(rule);
    permissions[kListKeys[i]] = std::move(array);
  }
  return {};
}

Result<hooks::HookPolicyConfig> hook_policy_get() { return hooks::hook_policy::load(); }

// Rules the gate would refuse are refused here, with the reason, rather than
// stored to be skipped at every tool call.
Result<std::optional<KeptAside>> hook_policy_save(const hooks::HookPolicyConfig& config) {
  KV_TRY(hooks::trusted_commands::check_rules(config.trusted_rules));
  auto saved = hooks::hook_policy::save(config);
  if (!saved) return fail(std::move(saved).error());
  if (!*saved) return std::optional<KeptAside>();
  return std::optional<KeptAside>(KeptAside{(*saved)->string()});
}

void tell_kept_aside(const platform::AppHandle& app, std::string_view what, const std::string& path) {
  if (!app) return;
  platform::Notification note{std::string(what) + " was kept aside",
                              std::string(what) + " did not parse; it is kept as " + path +
                                  " and the one just saved replaced it"};
  if (auto shown = app->show_notification(note); !shown) {
    logging::warn(kPolicyCommandsLog, "could not show the notice of a file kept aside",
                  {{"path", path}, {"error", shown.error().chain()}});
  }
}

Result<std::optional<hooks::AiPolicyConfig>> ai_policy_get(const std::string& repo_path) {
  return hooks::ai_policy::load(repo_path);
}

Result<void> ai_policy_save(const std::string& repo_path, const hooks::AiPolicyConfig& config) {
  KV_TRY(hooks::trusted_commands::check_rules(config.trusted_rules));
  return hooks::ai_policy::save(repo_path, config);
}

Result<void> install_claude_hooks() {
  std::lock_guard lock(settings_mutex());
  return hooks::claude_hooks::install();
}

Result<void> uninstall_claude_hooks() {
  std::lock_guard lock(settings_mutex());
  return hooks::claude_hooks::uninstall();
}

Result<ClaudePermissions> claude_permissions_get() {
  auto path = hooks::claude_hooks::claude_settings_path();
  if (!path) return fail(std::move(path).error());
  auto settings = hooks::claude_hooks::read_settings(*path);
  if (!settings) return fail(std::move(settings).error());
  return ClaudePermissions::from_settings_value(*settings);
}

Result<void> claude_permissions_save(const ClaudePermissions& permissions) {
  return claude_permissions_save(ClaudePermissionsUpdate{permissions.allow, permissions.deny, permissions.ask});
}

Result<void> claude_permissions_save(const ClaudePermissionsUpdate& permissions) {
  auto path = hooks::claude_hooks::claude_settings_path();
  if (!path) return fail(std::move(path).error());
  std::lock_guard lock(settings_mutex());
  auto settings = hooks::claude_hooks::read_settings(*path);
  if (!settings) return fail(std::move(settings).error());
  KV_TRY(permissions.merge_into(*settings));
  return hooks::claude_hooks::write_settings(*path, *settings);
}

}  // namespace korvane::commands
