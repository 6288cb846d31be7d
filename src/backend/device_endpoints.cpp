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
  // Built before the id is checked because the error context below names the full path; the
  // encoded form keeps a strange id from distorting that text.
  std::string path = std::string(prefix) + backend::encode_segment(id) + std::string(suffix);
  if (!ids::is_safe_id(id)) {
    return fail(Error(fmt::format("invalid {} `{}`", what, excerpt(json::sanitize_utf8(id))))
                    .context(fmt::format("{} {}{}", method, api.base_url(), path)));
  }
  return path;
}

// A task id of a report: any id that stays one path segment once
// percent-encoded, so even a task whose id is refused here can be reported.
Result<std::string> report_path(const ApiClient& api, std::string_view id) {
  std::string path = "/api/tasks/" + backend::encode_segment(id) + "/report";
  // Percent-encoding leaves dots alone, so `..` would give `/api/tasks/../report`, which URL
  // resolution turns into `/api/report`. An empty id would leave an empty segment. These are the
  // cases that encoding cannot keep as one segment.
  if (id.empty() || id == "." || id == "..") {
    return fail(Error(fmt::format("invalid task id `{}`", excerpt(json::sanitize_utf8(id))))
                    .context(fmt::format("POST {}{}", api.base_url(), path)));
  }
  return path;
}

// True for an empty text too, since the search then finds nothing.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

Result<backend::RegisterResponse> ApiClient::register_runtimes(const backend::RegisterRequest& request) const {
  return post_json<backend::RegisterResponse>("/api/daemon/register", request, true);
}

namespace {

// The tasks of a claim reply, each on its own.
Result<backend::ClaimReply> read_claim_reply(std::string_view body) {
  // Works on the parsed tree rather than reading a whole `DeviceClaimResponse`, so that one
  // malformed task lands in `rejected` without losing its neighbours. Faults of the outer shape
  // still fail the entire reply, under this context.
  constexpr std::string_view kContext = "parsing device-claim response";
  auto doc = json::parse(body);
  if (!doc) return fail(std::move(doc).error().context(std::string(kContext)));
  const json::Node* tasks = nullptr;
  if (doc->kind == json::Kind::Object) {
    // The loop runs through all members instead of stopping at the first match, because a repeated
    // `tasks` key has to be refused rather than settled by picking one.
    std::size_t found = 0;
    for (const auto& m : doc->members) {
      if (m.key == "tasks") {
        tasks = &m.value;
        ++found;
      }
    }
    if (found > 1) return fail(json::duplicate_field("tasks").context(std::string(kContext)));
  } else if (doc->kind == json::Kind::Array) {
    // The array form lists the record's values in field order, and this record has one field. So
    // `[[a, b]]` yields the tasks a and b, `[a, b]` is refused for its length of 2, and `[]`
    // leaves `tasks` unset.
    if (doc->items.size() > 1) return fail(Error("invalid length, expected 1 element").context(std::string(kContext)));
    if (!doc->items.empty()) tasks = &doc->items[0];
  } else {
    return fail(json::type_error(*doc, "struct DeviceClaimResponse").context(std::string(kContext)));
  }
  backend::ClaimReply reply;
  // A missing key, an empty outer array and an explicit null all mean no tasks, not an error.
  if (!tasks || tasks->kind == json::Kind::Null) return reply;
  if (tasks->kind != json::Kind::Array) {
    return fail(json::type_error(*tasks, "a sequence").context(std::string(kContext)));
  }
  for (std::size_t i = 0; i < tasks->items.size(); ++i) {
    const json::Node& item = tasks->items[i];
    // With three items of which the second does not read, `tasks` receives items 0 and 2 in that
    // order and `rejected` one entry whose error starts with "task 1", counted from zero.
    auto task = json::read_node<backend::ClaimedTask>(item);
    if (task) {
      reply.tasks.push_back(std::move(*task));
      continue;
    }
    backend::RejectedTask rejected;
    // An id is salvaged only from an object with a string `id`; a numeric id, or a task that came
    // as an array, leaves it unset, so whoever handles the rejected task must cope without one.
    if (item.kind == json::Kind::Object) {
      if (const json::Node* id = item.find("id"); id && id->kind == json::Kind::String) {
        rejected.id = std::string(id->text);
      }
    }
    rejected.error = fmt::format("task {} of the claim reply: {}", i, task.error().chain());
    reply.rejected.push_back(std::move(rejected));
  }
  return reply;
}

}  // namespace

Result<backend::ClaimReply> ApiClient::claim_device_tasks(const std::string& daemon_id) const {
  auto path = path_id(*this, "POST", "daemon id", daemon_id, "/api/daemon/devices/", "/tasks/claim");
  if (!path) return fail(std::move(path).error());
  auto response = send(ApiRequest{"POST", *path, std::string("{}"), true, {}});
  if (!response) return fail(std::move(response).error());
  // Has to precede the check for 200, or an empty queue would surface as an error.
  if (response->status == 204 || response->status == 404) return backend::ClaimReply{};
  if (response->status != 200) {
    // Returns early for a status that `check_status` refuses; the line after it is reached by
    // those it lets through, such as 201 or 202.
    KV_TRY(backend::check_status(*response, backend::BodyInErrors::never));
    // Another 2xx status is no answer this call knows.
    return fail(backend::ApiError::http(static_cast<std::uint16_t>(response->status), "").to_error());
  }
  // A 200 without content counts as an empty claim, since parsing it would fail.
  if (blank(response->body)) return backend::ClaimReply{};
  return read_claim_reply(response->body);
}

Result<std::vector<backend::RunningTaskRef>> ApiClient::get_running_tasks(const std::string& daemon_id) const {
  auto path = path_id(*this, "GET", "daemon id", daemon_id, "/api/daemon/devices/", "/running-tasks");
  if (!path) return fail(std::move(path).error());
  return get_json<std::vector<backend::RunningTaskRef>>(*path, true);
}

Result<void> ApiClient::forget_runtime(const std::string& runtime_id) const {
  // A refused id returns before `send`, so no DELETE goes out for a path other than the intended
  // one.
  auto path = path_id(*this, "DELETE", "runtime id", runtime_id, "/api/daemon/runtimes/mine/", "");
  if (!path) return fail(std::move(path).error());
  auto response = send(ApiRequest{"DELETE", *path, std::nullopt, true, {}});
  if (!response) return fail(std::move(response).error());
  return backend::check_status(*response);
}

namespace {
// The daemon id travels in the JSON body here, not in the path, so this call needs no `path_id`
// check.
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
  // Asks for errors without the reply body, because the replies of this endpoint are where the
  // ticket travels and errors tend to be logged.
  KV_TRY(backend::check_status(*response, backend::BodyInErrors::never));
  auto parsed = json::from_text<backend::WsTicket>(response->body);
  if (!parsed) return fail(std::move(parsed).error().context("parsing daemon ws-ticket response"));
  return std::move(*parsed);
}

Result<void> ApiClient::report_task(const std::string& task_id, const backend::TaskReport& report) const {
  // Goes through the looser `report_path`, so a claimed task whose id `path_id` would refuse can
  // still be closed with a report.
  auto path = report_path(*this, task_id);
  if (!path) return fail(std::move(path).error());
  return send_discarding_reply("POST", *path, json::to_text(report));
}

}  // namespace korvane
