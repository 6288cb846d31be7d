/*
 * Fetches run modes and posts project memory entries through `send`. Both calls pass a failed send
 * on, turn 401 and 403 into the unauthenticated error and report any other status outside 2xx with
 * its body, except that the fetch takes 404 as "no such mode". A judge policy inside a fetched
 * mode is read by `read_policy`, through its Codec.
 */
#include "backend/run_mode.hpp"

#include "backend/api_client.hpp"
#include "backend/path_encoding.hpp"
#include "base/json_seq.hpp"
#include "base/ids.hpp"

namespace korvane::backend::run_mode {

Result<void> read_policy(const json::Node& n, JudgePolicyData& out) { return json::read_object_or_fields(n, out); }

}  // namespace korvane::backend::run_mode

namespace korvane {

Result<std::optional<backend::RunModeData>> ApiClient::fetch_run_mode(const std::string& id) const {
  // Built before the id check so that the error can name the URL; an id "a/b" shows there as
  // "a%2Fb", and nothing is sent.
  const std::string path = "/api/run-modes/" + backend::encode_segment(id);
  if (!ids::is_safe_id(id)) {
    return fail(Error(fmt::format("invalid run mode id `{}`", excerpt(json::sanitize_utf8(id))))
                    .context("GET " + base_url() + path));
  }
  auto response = send(ApiRequest{"GET", path, std::nullopt, false, {}});
  if (!response) return fail(std::move(response).error());
  // Must come before the range check below, which would make it an error.
  if (response->status == 404) return std::optional<backend::RunModeData>{};
  if (response->status == 401 || response->status == 403) {
    return fail(backend::ApiError::unauthenticated().to_error());
  }
  if (response->status < 200 || response->status > 299) {
    return failf("fetch_run_mode {}: {} {} — {}", id, response->status, backend::reason_phrase(response->status),
                 response->body);
  }
  auto mode = json::from_text<backend::RunModeData>(response->body);
  if (!mode) return fail(std::move(mode).error().context(fmt::format("reading run mode {}", id)));
  return std::optional<backend::RunModeData>(std::move(*mode));
}

namespace {
// Filled by position in the order content, kind, project_id, title, which is not the parameter
// order of `log_project_memory_entry`. All four are strings, so a swap would still compile.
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
  auto response = send(ApiRequest{"POST", "/api/project-memory",
                                  json::to_text(ProjectMemoryEntryBody{content, kind, project_id, title}), false, {}});
  if (!response) return fail(std::move(response).error());
  if (response->status == 401 || response->status == 403) {
    return fail(backend::ApiError::unauthenticated().to_error());
  }
  if (response->status < 200 || response->status > 299) {
    return failf("log_project_memory {}: {} {} — {}", kind, response->status,
                 backend::reason_phrase(response->status), response->body);
  }
  // The body of a successful answer is not read.
  return {};
}

}  // namespace korvane
