/*
 * Carries task and mirror calls to the backend as POST requests. The free functions build a path
 * and a JSON body, send them through the synchronous ApiClient and reduce the response to success
 * or an error. ApiSinks offers them to coroutines: a method moves its arguments into a closure and
 * awaits it through run_blocking. Messages and mirror events are judged by check_status,
 * heartbeats and session binding by status_only_reply, and reports go to the client's own
 * report_task.
 */
#include "backend/task_sink.hpp"

#include <fmt/format.h>

#include "base/async.hpp"
#include "base/ids.hpp"

namespace korvane::backend {

namespace {

// The unreserved set of URI syntax. The ranges are spelled out so the result does not depend on
// the locale, and the unsigned parameter puts bytes from 128 up outside of them.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

Result<std::string> task_path(std::string_view task_id, std::string_view leaf) {
  // An id that fails the check yields an error in place of a path, and the post helpers then send
  // nothing.
  if (auto ok = ids::check_safe_id(task_id, "task id"); !ok) return fail(std::move(ok).error());
  std::string out = "/api/tasks/";
  for (unsigned char c : task_id) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Works byte by byte with two uppercase hex digits: a space would become %20, and a two-byte
      // UTF-8 letter gives two escapes, such as %C3%A9. The leaf is appended unescaped, so it must
      // already be fit for a path.
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  out.push_back('/');
  out.append(leaf);
  return out;
}

Result<http::Response> post_request(const ApiClient& api, std::string_view path, std::string body) {
  return api.send(ApiRequest("POST", std::string(path), std::move(body), true));
}

Result<void> discarded_reply(const http::Response& response) { return check_status(response); }

Result<void> status_only_reply(const http::Response& response) {
  // A 404 counts as success, so a heartbeat for a task the backend does not find raises no error
  // and the loop logs nothing. Other 2xx codes are not accepted: a 202 ends as an HTTP error with
  // an excerpt of the body.
  if (response.status == 200 || response.status == 204 || response.status == 404) return {};
  if (response.status == 401 || response.status == 403) return fail(ApiError::unauthenticated().to_error());
  return fail(ApiError::http(static_cast<std::uint16_t>(response.status), body_excerpt(response.body)).to_error());
}

namespace {

Result<void> post_discarding_reply(const ApiClient& api, const Result<std::string>& path, std::string body) {
  // Taking the path as a Result lets callers pass task_path's answer on unchecked; its error is
  // returned before a request is made.
  if (!path) return fail(path.error());
  auto response = post_request(api, *path, std::move(body));
  if (!response) return fail(std::move(response).error());
  return discarded_reply(*response);
}

Result<void> post_status_only(const ApiClient& api, const Result<std::string>& path, std::string body) {
  if (!path) return fail(path.error());
  auto response = post_request(api, *path, std::move(body));
  if (!response) return fail(std::move(response).error());
  return status_only_reply(*response);
}

}  // namespace

Result<void> send_task_message(const ApiClient& api, const std::string& task_id, const TaskMessage& message) {
  return post_discarding_reply(api, task_path(task_id, "messages"), json::to_text(message));
}

Result<void> heartbeat_task(const ApiClient& api, const std::string& task_id) {
  return post_status_only(api, task_path(task_id, "heartbeat"), "{}");
}

Result<void> bind_task_session(const ApiClient& api, const std::string& task_id, const std::string& cli_session_id) {
  json::Value body = json::Value::object();
  body["cli_session_id"] = cli_session_id;
  return post_status_only(api, task_path(task_id, "session"), json::dump(body));
}

Result<void> post_mirror_events(const ApiClient& api, const std::string& client_session_id,
                                const std::vector<json::Value>& events) {
  // Written by hand so the events go out exactly as they are held.
  std::string body = "{\"client_session_id\":";
  // The literals around this call hold no quotes for the value, so append_escaped has to write
  // them along with the escapes.
  json::append_escaped(body, client_session_id);
  body += ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The comma goes before each event but the first: no events give [], two give [a,b].
    if (i) body.push_back(',');
    body += json::dump(events[i]);
  }
  body += "]}";
  return post_discarding_reply(api, std::string(kMirrorEventsPath), std::move(body));
}

namespace {

// One class serves both interfaces, and the factories below each expose one of them.
class ApiSinks final : public TaskHttpSink, public MirrorHttpSink {
 public:
  explicit ApiSinks(std::shared_ptr<ApiClient> api) : api_(std::move(api)) {}

  boost::asio::awaitable<Result<void>> send_message(std::string task_id, TaskMessage message) override {
    // The closure owns its arguments and a share of the client, so the blocking call does not
    // depend on the sink staying alive. The other methods follow the same pattern.
    auto call = [api = api_, task_id = std::move(task_id), message = std::move(message)] {
      return send_task_message(*api, task_id, message);
    };
    co_return co_await async::run_blocking(std::move(call));
  }
  boost::asio::awaitable<Result<void>> report(std::string task_id, TaskReport report) override {
    auto call = [api = api_, task_id = std::move(task_id), report = std::move(report)] {
      return api->report_task(task_id, report);
    };
    co_return co_await async::run_blocking(std::move(call));
  }
  boost::asio::awaitable<Result<void>> heartbeat(std::string task_id) override {
    auto call = [api = api_, task_id = std::move(task_id)] { return heartbeat_task(*api, task_id); };
    co_return co_await async::run_blocking(std::move(call));
  }
  boost::asio::awaitable<Result<void>> bind_session(std::string task_id, std::string cli_session_id) override {
    auto call = [api = api_, task_id = std::move(task_id), id = std::move(cli_session_id)] {
      return bind_task_session(*api, task_id, id);
    };
    co_return co_await async::run_blocking(std::move(call));
  }
  boost::asio::awaitable<Result<void>> post_events(std::string client_session_id,
                                                   std::vector<json::Value> events) override {
    auto call = [api = api_, sid = std::move(client_session_id), events = std::move(events)] {
      return post_mirror_events(*api, sid, events);
    };
    co_return co_await async::run_blocking(std::move(call));
  }
  bool holds_login() const override { return api_->may_hold_token(); }

 private:
  std::shared_ptr<ApiClient> api_;
};

}  // namespace

std::shared_ptr<TaskHttpSink> task_sink(std::shared_ptr<ApiClient> api) {
  return std::make_shared<ApiSinks>(std::move(api));
}

// Makes an object separate from the one task_sink returns; when given the same client, both share
// it.
std::shared_ptr<MirrorHttpSink> mirror_sink(std::shared_ptr<ApiClient> api) {
  return std::make_shared<ApiSinks>(std::move(api));
}

}  // namespace korvane::backend
