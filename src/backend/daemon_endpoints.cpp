// Interim device and task endpoints of the backend client (see the header).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "base/http_client.hpp"
#include "base/url_util.hpp"
#include "core/startup_state.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
namespace korvane {
namespace backend {
// Compares whole messages with the literal that `call` fails with, so the two texts must change
// together; a longer message that merely contains the words does not match.
bool is_unauthenticated(const Error& e) {
  for (auto& m : e.messages()) if (m == "not authenticated") return true;
  return false;
}
}
namespace {
struct Reply { int status = 0; std::string body; };
// Blocks the calling thread, which is why the endpoints below run it inside `async::run_blocking`.
// Any status except 401 and 403 comes back as a `Reply`, so a 404 or 500 counts as success here
// and each caller has to judge the status itself.
Result<Reply> call(const ApiClient& c, std::string method, std::string path, std::string body) {
  auto t = c.token();
  // A missing token gives the same error as a 401 or 403 reply, so `is_unauthenticated` recognises
  // both; nothing is sent in this case.
  if (!t) return fail("not authenticated");
  http::Request r; r.method = method; r.url = url_util::join(c.server_url(), path);
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *t}};
  if (method != "GET") r.body = body;
  auto resp = http::send(client_options(c.proxy()), r);
  if (!resp) return fail(std::move(resp).error().context(method + " " + r.url));
  if (resp->status == 401 || resp->status == 403) return fail("not authenticated");
  return Reply{static_cast<int>(resp->status), resp->body};
}
}
boost::asio::awaitable<Result<backend::RegisterResponse>> ApiClient::register_daemon(backend::RegisterRequest req) const {
  // The request is copied into the job, but the client is captured by pointer, so this `ApiClient`
  // must stay alive until the awaited job has ended.
  auto job = [this, req] () -> Result<backend::RegisterResponse> {
    auto r = call(*this, "POST", "/api/daemon/register", json::to_text(req));
    if (!r) return fail(r.error());
    if (r->status < 200 || r->status > 299) return failf("{}: {}", r->status, r->body);
    return json::from_text<backend::RegisterResponse>(r->body);
  };
  co_return co_await async::run_blocking(job);
}
boost::asio::awaitable<Result<std::vector<backend::ClaimedTask>>> ApiClient::claim_device_tasks(std::string id) const {
  auto job = [this, id] () -> Result<std::vector<backend::ClaimedTask>> {
    auto r = call(*this, "POST", "/api/daemon/devices/" + id + "/tasks/claim", "{}");
    if (!r) return fail(r.error());
    // Must come before the general status test: 204 and 404 both mean no tasks, while a 500, or
    // even a 201, ends as an error.
    if (r->status == 204 || r->status == 404) return std::vector<backend::ClaimedTask>{};
    if (r->status != 200) return failf("{}: {}", r->status, r->body);
    // A 200 with an empty or whitespace-only body, such as a lone newline, would fail as JSON, so
    // it is taken as no tasks before parsing.
    if (r->body.find_first_not_of(" \n\t\r") == std::string::npos) return std::vector<backend::ClaimedTask>{};
    auto p = json::from_text<backend::DeviceClaimResponse>(r->body);
    if (!p) return fail(p.error());
    return p->tasks;
  };
  co_return co_await async::run_blocking(job);
}
boost::asio::awaitable<Result<std::vector<backend::RunningTaskRef>>> ApiClient::get_running_tasks(std::string id) const {
  auto job = [this, id] () -> Result<std::vector<backend::RunningTaskRef>> {
    auto r = call(*this, "GET", "/api/daemon/devices/" + id + "/running-tasks", "");
    if (!r) return fail(r.error());
    // Unlike in the claim, a 404 is an error here, so a caller never mistakes it for an empty
    // list.
    if (r->status < 200 || r->status > 299) return failf("{}: {}", r->status, r->body);
    return json::from_text<std::vector<backend::RunningTaskRef>>(r->body);
  };
  co_return co_await async::run_blocking(job);
}
}  // namespace korvane
