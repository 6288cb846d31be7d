// The device, runtime and task calls of the backend client.
#include "backend/device_endpoints.hpp"

#include "backend/api_client.hpp"
#include "backend/path_encoding.hpp"
#include "base/ids.hpp"

namespace korvane {

namespace {

// An id from outside as one path segment. Refused (nothing is sent) when it
// could change the path: the backend's ids never hold such characters.
Result<std::string> path_id(const ApiClient& api, std::string_view method, std::string_view what, std::string_view id,
                            std::string_view prefix, std::string_view suffix) {
  std::string path = std::string(prefix) + backend::encode_segment(id) + std::string(suffix);
  if (!ids::is_safe_id(id)) {
    return fail(Error(fmt::format("invalid {} `{}`", what, json::sanitize_utf8(id)))
                    .context(fmt::format("{} {}{}", method, api.base_url(), path)));
  }
  return path;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

Result<backend::RegisterResponse> ApiClient::register_runtimes(const backend::RegisterRequest& request) const {
  return post_json<backend::RegisterResponse>("/api/daemon/register", request, true);
}

Result<std::vector<backend::ClaimedTask>> ApiClient::claim_device_tasks(const std::string& daemon_id) const {
  auto path = path_id(*this, "POST", "daemon id", daemon_id, "/api/daemon/devices/", "/tasks/claim");
  if (!path) return fail(std::move(path).error());
  auto response = send(ApiRequest{"POST", *path, std::string("{}"), true, {}});
  if (!response) return fail(std::move(response).error());
  if (response->status == 204 || response->status == 404) return std::vector<backend::ClaimedTask>{};
  if (response->status != 200) {
    KV_TRY(backend::check_status(*response));
    // Another 2xx status is no answer this call knows.
    return fail(backend::ApiError::http(static_cast<std::uint16_t>(response->status), response->body).to_error());
  }
  if (blank(response->body)) return std::vector<backend::ClaimedTask>{};
  auto parsed = json::from_text<backend::DeviceClaimResponse>(response->body);
  if (!parsed) {
    return fail(std::move(parsed).error().context(fmt::format("parsing device-claim response: {}", response->body)));
  }
  return std::move(parsed->tasks);
}

Result<std::vector<backend::RunningTaskRef>> ApiClient::get_running_tasks(const std::string& daemon_id) const {
  auto path = path_id(*this, "GET", "daemon id", daemon_id, "/api/daemon/devices/", "/running-tasks");
  if (!path) return fail(std::move(path).error());
  return get_json<std::vector<backend::RunningTaskRef>>(*path, true);
}

Result<void> ApiClient::forget_runtime(const std::string& runtime_id) const {
  auto path = path_id(*this, "DELETE", "runtime id", runtime_id, "/api/daemon/runtimes/mine/", "");
  if (!path) return fail(std::move(path).error());
  auto response = send(ApiRequest{"DELETE", *path, std::nullopt, true, {}});
  if (!response) return fail(std::move(response).error());
  return backend::check_status(*response);
}

namespace {
struct WsTicketRequest {
  std::string daemon_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("daemon_id", s.daemon_id);
  }
};
}  // namespace

Result<backend::WsTicket> ApiClient::fetch_daemon_ws_ticket(const std::string& daemon_id) const {
  static constexpr std::string_view kPath = "/api/daemons/ws-ticket";
  ApiRequest request{"POST", std::string(kPath), json::to_text(WsTicketRequest{daemon_id}), true,
                     "POST " + std::string(kPath)};
  auto response = send(request);
  if (!response) return fail(std::move(response).error());
  KV_TRY(backend::check_status(*response));
  auto parsed = json::from_text<backend::WsTicket>(response->body);
  if (!parsed) {
    return fail(std::move(parsed).error().context(fmt::format("parsing daemon ws-ticket response: {}", response->body)));
  }
  return std::move(*parsed);
}

Result<void> ApiClient::report_task(const std::string& task_id, const backend::TaskReport& report) const {
  auto path = path_id(*this, "POST", "task id", task_id, "/api/tasks/", "/report");
  if (!path) return fail(std::move(path).error());
  auto acknowledged = post_json<json::Value>(*path, report, true);
  if (!acknowledged) return fail(std::move(acknowledged).error());
  return {};
}

}  // namespace korvane
