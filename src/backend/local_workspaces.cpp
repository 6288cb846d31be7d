/*
 * Lists the local workspaces known for a device key and stores a project's local path and
 * repositories for one. Both calls build a path with form-encoded values and hand it to
 * `send_with_token`, which adds the bearer token, refuses unsuitable URLs and turns every status
 * outside 2xx into an error. The callers therefore only have to parse a successful body. No state
 * is kept between calls; token, server URL and proxy are taken from the `ApiClient` each time.
 */
#include "backend/local_workspaces.hpp"

#include "base/http_client.hpp"
#include "base/url_util.hpp"
#include "core/config.hpp"

namespace korvane::backend {

namespace {

// One request with the bearer token; the token never travels in clear text
// off this machine.
Result<http::Response> send_with_token(const ApiClient& api, std::string method, const std::string& path,
                                       std::optional<std::string> body) {
  auto token = api.token();
  if (!token) return fail("not authenticated");
  const std::string url = url_util::join(api.server_url(), path);
  // Composed before `method` is moved into the request below; later error contexts rely on this
  // copy.
  const std::string what = method + " " + url;
  // Runs before the Authorization header is built, so a refused URL sees neither the token nor a
  // connection. Plain http passes only for a loopback host.
  if (!url_may_receive_credentials(url)) {
    return fail(Error("refusing to send credentials to a non-https, non-loopback URL").context(what));
  }
  http::Request request;
  request.method = std::move(method);
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + *token}};
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto response = http::send(client_options(api.proxy()), request);
  if (!response) return fail(std::move(response).error().context(what));
  // Tested ahead of the 2xx range so that a rejected login gives the same plain text as a missing
  // token, instead of a status with a body.
  if (response->status == 401 || response->status == 403) return fail("not authenticated");
  if (response->status < 200 || response->status > 299) return failf("{}: {}", response->status, response->body);
  return std::move(*response);
}

}  // namespace

std::string UpsertLocalPathRequest::to_text() const {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  // An absent root path leaves the key out rather than writing null, whereas `repos` is written
  // even when empty: with neither set the text is `{"repos":[]}`.
  if (root_path) {
    w.key("root_path");
    w.string(*root_path);
  }
  w.key("repos");
  json::Codec<std::vector<WorkspaceRepo>>::write(w, repos);
  w.end_object();
  return out;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Goes byte by byte, so a UTF-8 character becomes several escapes: é, bytes C3 A9, gives
  // `%C3%A9`. The unsigned type matters, since a negative char would index outside `kHex` after
  // the shift.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then the low: `/` is 0x2F, so 2 and 15 pick the digits of `%2F`.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::vector<LocalWorkspaceProject>> list_local_workspaces(const ApiClient& api, std::string_view device_key) {
  const std::string path = "/api/me/local-workspaces?device_key=" + form_urlencode(device_key);
  auto response = send_with_token(api, "GET", path, std::nullopt);
  if (!response) return fail(std::move(response).error());
  auto list = json::from_text<std::vector<LocalWorkspaceProject>>(response->body);
  if (!list) {
    // The context carries the whole reply body, so a mismatch in the record's shape can be
    // diagnosed from the error alone.
    return fail(std::move(list).error().context(fmt::format("parsing response from {}: {}", path, response->body)));
  }
  return std::move(*list);
}

Result<void> upsert_local_path(const ApiClient& api, std::string_view project_id, std::string_view device_key,
                               const UpsertLocalPathRequest& request) {
  const std::string path = "/api/projects/" + form_urlencode(project_id) +
                           "/local-paths?device_key=" + form_urlencode(device_key);
  auto response = send_with_token(api, "PUT", path, request.to_text());
  if (!response) return fail(std::move(response).error());
  // The parsed value is dropped; the reply only has to be JSON, so a 2xx answer with any other
  // content is reported as a failure.
  auto value = json::parse(response->body);
  if (!value) {
    return fail(std::move(value).error().context(fmt::format("parsing response from {}: {}", path, response->body)));
  }
  return {};
}

}  // namespace korvane::backend
