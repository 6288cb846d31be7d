#include "backend/run_mode.hpp"

#include <cctype>
#include <cstdio>

#include "backend/api_client.hpp"
#include "base/json_seq.hpp"
#include "base/http_client.hpp"
#include "base/ids.hpp"
#include "base/url_util.hpp"

namespace korvane::backend::run_mode {

Result<void> read_policy(const json::Node& n, JudgePolicyData& out) { return json::read_object_or_fields(n, out); }

}  // namespace korvane::backend::run_mode

namespace korvane {

namespace {

// One path segment with everything but the unreserved characters
// percent-encoded.
std::string encode_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The bearer token, when one is held; a token never travels in clear text
// off this machine.
Result<std::optional<std::string>> bearer_for(const ApiClient& api, const std::string& url) {
  auto token = api.token();
  if (token && !url_may_receive_credentials(url)) {
    return fail("refusing to send credentials to a non-https, non-loopback URL");
  }
  return token;
}

}  // namespace

Result<std::optional<backend::RunModeData>> ApiClient::fetch_run_mode(const std::string& id) const {
  const std::string url = url_util::join(server_url(), "/api/run-modes/" + encode_segment(id));
  const std::string get = "GET " + url;
  if (!ids::is_safe_id(id)) return fail(Error(fmt::format("invalid run mode id `{}`", id)).context(get));
  auto bearer = bearer_for(*this, url);
  if (!bearer) return fail(std::move(bearer).error().context(get));

  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  if (*bearer) request.headers.emplace_back("Authorization", "Bearer " + **bearer);
  auto response = http::send(client_options(proxy_), request);
  if (!response) return fail(std::move(response).error().context(get));
  if (response->status == 404) return std::optional<backend::RunModeData>{};
  if (response->status == 401 || response->status == 403) return fail("not authenticated");
  if (response->status < 200 || response->status > 299) {
    return failf("fetch_run_mode {}: {} — {}", id, response->status, response->body);
  }
  auto mode = json::from_text<backend::RunModeData>(response->body);
  if (!mode) return fail(std::move(mode).error().context(fmt::format("reading run mode {}", id)));
  return std::optional<backend::RunModeData>(std::move(*mode));
}

namespace {
struct ProjectMemoryEntryBody {
  std::string content;
  std::string kind;
  std::string project_id;
  std::string title;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("content", s.content);
    f("kind", s.kind);
    f("project_id", s.project_id);
    f("title", s.title);
  }
};
}  // namespace

Result<void> ApiClient::log_project_memory_entry(const std::string& project_id, const std::string& kind,
                                                 const std::string& title, const std::string& content) const {
  const std::string url = url_util::join(server_url(), "/api/project-memory");
  const std::string post = "POST " + url;
  auto bearer = bearer_for(*this, url);
  if (!bearer) return fail(std::move(bearer).error().context(post));

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (*bearer) request.headers.emplace_back("Authorization", "Bearer " + **bearer);
  request.body = json::to_text(ProjectMemoryEntryBody{content, kind, project_id, title});
  auto response = http::send(client_options(proxy_), request);
  if (!response) return fail(std::move(response).error().context(post));
  if (response->status == 401 || response->status == 403) return fail("not authenticated");
  if (response->status < 200 || response->status > 299) {
    return failf("log_project_memory {}: {} — {}", kind, response->status, response->body);
  }
  return {};
}

}  // namespace korvane
