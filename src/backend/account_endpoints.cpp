// The account, workspace and project-memory calls of the backend client.
#include "backend/account_endpoints.hpp"

#include "backend/api_client.hpp"
#include "backend/path_encoding.hpp"
#include "base/ids.hpp"
#include "core/startup_state.hpp"

namespace korvane {

namespace {

// This device's key for the workspace calls: the configured daemon id.
Result<std::string> device_key(const ApiClient& api) {
  auto key = startup::read_now(*api.config(), [](const AppConfig& c) { return c.daemon_id; });
  // An empty id counts as not configured, so callers stop here before any request is built.
  if (key.empty()) return fail("no daemon_id configured for this device");
  return key;
}

// The body of the preference call; 5 minutes goes out as {"terminal_intervention_tier2_minutes":
// 5}.
struct NotificationPreferences {
  std::int64_t terminal_intervention_tier2_minutes = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("terminal_intervention_tier2_minutes", s.terminal_intervention_tier2_minutes);
  }
};

}  // namespace

Result<backend::CurrentUser> ApiClient::current_user() const {
  return get_json<backend::CurrentUser>(backend::kCurrentUserPath, true);
}

Result<std::vector<backend::LocalWorkspaceProject>> ApiClient::list_local_workspaces() const {
  auto key = device_key(*this);
  if (!key) return fail(std::move(key).error());
  // Form-encoding keeps the key inside its query value: "a&b" goes out as "a%26b" and does not
  // start a second parameter.
  return get_json<std::vector<backend::LocalWorkspaceProject>>(
      "/api/me/local-workspaces?device_key=" + backend::form_urlencode(*key), true);
}

Result<void> ApiClient::upsert_local_path(const std::string& project_id,
                                          const backend::UpsertLocalPathRequest& request) const {
  // The device key is checked before the project id, so when both are bad the caller sees the
  // daemon id error.
  auto key = device_key(*this);
  if (!key) return fail(std::move(key).error());
  // Built before the id is checked because the refusal below names the full URL in its context.
  const std::string path = "/api/projects/" + backend::encode_segment(project_id) +
                           "/local-paths?device_key=" + backend::form_urlencode(*key);
  // The project id comes from the page: one that could change the path is
  // refused, and nothing is sent.
  if (!ids::is_safe_id(project_id)) {
    return fail(Error(fmt::format("invalid project id `{}`", excerpt(json::sanitize_utf8(project_id))))
                    .context("PUT " + base_url() + path));
  }
  // `repos` is written even when empty, while an absent `root_path` leaves no key at all.
  return send_discarding_reply("PUT", path, json::to_text(request));
}

// Takes more ids than `upsert_local_path`: "a/b" is refused there, but here it is encoded and
// stays one path segment.
Result<backend::MemoryListResponse> ApiClient::list_project_memory(const std::string& project_id) const {
  const std::string path = "/api/projects/" + backend::encode_segment(project_id) + "/memory";
  // Encoded, only a dot segment (or nothing) could still change the path.
  if (project_id.empty() || project_id == "." || project_id == "..") {
    return fail(Error(fmt::format("invalid project id `{}`", excerpt(json::sanitize_utf8(project_id))))
                    .context("GET " + base_url() + path));
  }
  return get_json<backend::MemoryListResponse>(path, true);
}

// The number is sent as given, zero and negative values included.
Result<void> ApiClient::set_notification_preferences(std::int64_t terminal_intervention_tier2_minutes) const {
  return send_discarding_reply("POST", std::string(backend::kNotificationPreferencesPath),
                               json::to_text(NotificationPreferences{terminal_intervention_tier2_minutes}));
}

// With no token held, `send` fails before anything leaves, and the notice is not kept for later.
Result<void> ApiClient::report_terminal_intervention(const backend::TerminalIntervention& notice) const {
  return send_discarding_reply("POST", std::string(backend::kTerminalInterventionsPath), json::to_text(notice));
}

}  // namespace korvane
