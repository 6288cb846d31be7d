/*
 * Builds the HTTP client from the proxy setting and carries the backend calls over it. `create`
 * and `rebuild_http_client` both go through `build_http_client`, which turns the setting into a
 * rule and the rule into client options. The JSON calls, the sign-in exchange and the calls
 * without a reply value meet in `send`, which reads the server URL and token anew, checks them and
 * copies the current client pointer. That pointer sits in a slot behind a shared mutex, so it can
 * be swapped while requests run. `send` hands back any status as an answer; its callers map the
 * status afterwards.
 */
#include "backend/api_client.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <boost/url/parse.hpp>

#include "base/logging.hpp"
#include "base/url_util.hpp"
#include "core/startup_state.hpp"

namespace korvane {

namespace {
constexpr std::string_view kApiClientLog = "korvane_lib::api_client";
}

http::ClientOptions client_options(const ProxyRule& proxy) {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.timeout = std::chrono::seconds(30);
  // 4u << 20 is 4,194,304 bytes; a longer reply fails the call.
  options.max_body_bytes = kMaxReplyBytes;
  switch (proxy.kind) {
    case ProxyRule::Kind::Direct:
      options.proxy = http::ProxyKind::Direct;
      break;
    case ProxyRule::Kind::System:
      options.proxy = http::ProxyKind::System;
      break;
    case ProxyRule::Kind::Custom:
      options.proxy = http::ProxyKind::Custom;
      options.proxy_url = proxy.url;
      break;
  }
  return options;
}

// Turns mode and URL into a rule without touching the network. The URL is looked at only in custom
// mode, so a bad one left in the configuration does no harm under the other modes.
Result<ProxyRule> ApiClient::proxy_rule(ProxyMode mode,
                                        const std::optional<std::string>& url) {
  switch (mode) {
    case ProxyMode::none:
      return ProxyRule{ProxyRule::Kind::Direct, {}};
    case ProxyMode::system:
      return ProxyRule{ProxyRule::Kind::System, {}};
    case ProxyMode::custom:
      break;
  }
  // Custom without a URL means direct. An empty string is not absent: it goes on and fails to
  // parse.
  if (!url) return ProxyRule{ProxyRule::Kind::Direct, {}};
  // The URL may hold the proxy's password: errors show it masked.
  auto context = "building proxy from " + url_util::mask_password(*url);
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return fail(Error(parsed.error().message()).context(context));
  std::string scheme(parsed->scheme());
  // Schemes ignore case, so "HTTP" must match "http". The cast to unsigned char matters because
  // `tolower` is undefined for negative values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a",
                                                  "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return fail(Error("unsupported proxy scheme `" + scheme + "`").context(context));
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    return fail(Error("proxy URL has no host").context(context));
  }
  return ProxyRule{ProxyRule::Kind::Custom, *url};
}

Result<std::shared_ptr<const http::Client>> ApiClient::build_http_client(ProxyMode mode,
                                                                         const std::optional<std::string>& url) {
  auto rule = proxy_rule(mode, url);
  if (!rule) return fail(std::move(rule).error());
  return http::Client::create(client_options(*rule));
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(SharedConfig config,
                                                     session::SharedSession session) {
  struct Setting {
    ProxyMode mode;
    std::optional<std::string> url;
  };
  // Waits for a busy lock: the proxy setting must not be dropped.
  auto setting = startup::read_now(*config, [](const AppConfig& c) { return Setting{c.proxy_mode, c.proxy_url}; });
  // Covers both a refused rule and a client that cannot be built; in custom mode either one leads
  // to the direct fallback.
  auto http = build_http_client(setting.mode, setting.url);
  if (!http && setting.mode == ProxyMode::custom) {
    // A proxy setting that cannot be used never stops the application: it is
    // reported and the client goes direct until the setting is mended (the
    // preferences page then rebuilds it).
    logging::warn(kApiClientLog, "api_client: proxy setting refused; connecting without a proxy",
                  {{"error", http.error().chain()}});
    http = build_http_client(ProxyMode::none, std::nullopt);
  }
  // Reached with an error when a mode other than custom failed, or when the direct fallback failed
  // too.
  if (!http) return fail(std::move(http).error());

  // The constructor is private, so `std::make_shared` cannot reach it.
  std::shared_ptr<ApiClient> client(new ApiClient());
  client->http_ = std::make_shared<HttpSlot>();
  client->http_->client = std::move(*http);
  client->config_ = std::move(config);
  client->session_ = std::move(session);
  return client;
}

// Unlike `create` there is no direct fallback: the caller gets the error and the slot is left
// untouched.
Result<void> ApiClient::rebuild_http_client() const {
  struct Setting {
    ProxyMode mode;
    std::optional<std::string> url;
  };
  // Mode and URL are copied in one read, so they belong to the same state of the configuration.
  auto setting = startup::read_now(*config_, [](const AppConfig& c) { return Setting{c.proxy_mode, c.proxy_url}; });
  auto fresh = build_http_client(setting.mode, setting.url);
  if (!fresh) return fail(std::move(fresh).error());
  // Taken only after the new client is built, so callers wait for a pointer swap and not for the
  // construction.
  std::unique_lock lock(http_->mutex);
  http_->client = std::move(*fresh);
  return {};
}

std::shared_ptr<const http::Client> ApiClient::http_client() const {
  std::shared_lock lock(http_->mutex);
  return http_->client;
}

// Answers from the client in use, not from the configuration: after `create` fell back, this says
// Direct although the setting is still custom.
ProxyRule ApiClient::proxy() const {
  const auto client = http_client();
  const auto& options = client->options();
  switch (options.proxy) {
    case http::ProxyKind::System:
      return ProxyRule{ProxyRule::Kind::System, {}};
    case http::ProxyKind::Custom:
      return ProxyRule{ProxyRule::Kind::Custom, options.proxy_url};
    case http::ProxyKind::Direct:
      break;
  }
  return ProxyRule{ProxyRule::Kind::Direct, {}};
}

std::optional<std::string> ApiClient::token() const {
  return startup::read_now(*session_, [](const session::SessionInfo& s) { return s.token; });
}

bool ApiClient::may_hold_token() const {
  // Comes back empty when the lock is busy, which counts as "may hold". Only false is a firm
  // answer, and only for that moment.
  auto held = session_->try_read();
  return !held || (*held)->token.has_value();
}

std::string ApiClient::server_url() const {
  return startup::read_now(*config_, [](const AppConfig& c) { return c.server_url; });
}

std::string ApiClient::base_url() const {
  // Every trailing slash goes; so does a fragment, which never reaches a request.
  return url_util::join(server_url(), "");
}

Result<http::Response> ApiClient::send(const ApiRequest& request) const {
  const std::string url = base_url() + request.path;
  const std::string context =
      request.transport_context.empty() ? request.method + " " + url : request.transport_context;
  // Read once, so the checks and the header below see the same token even if the session changes
  // meanwhile. A request with `send_token` off must also turn `require_auth` off, or the next line
  // refuses it.
  auto held = request.send_token ? token() : std::nullopt;
  if (request.require_auth && !held) return fail(backend::ApiError::unauthenticated().to_error());
  // A token (or a setup code) never travels in clear text off this machine.
  if ((held || request.carries_secret) && !url_may_receive_credentials(url)) {
    return fail(Error("refusing to send credentials to a non-https, non-loopback URL").context(context));
  }
  http::Request out;
  out.method = request.method;
  out.url = url;
  out.headers = {{"Accept", "application/json"}};
  if (request.body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = request.body;
  }
  if (held) out.headers.emplace_back("Authorization", "Bearer " + *held);
  // The copied pointer lives until the call returns, so a rebuild during the request cannot
  // destroy the client under it.
  auto response = http_client()->send(out);
  if (!response) return fail(std::move(response).error().context(context));
  return response;
}

// Chosen when no template arguments are given, since `Reply` cannot be deduced for the template of
// the same name.
Result<json::Value> ApiClient::post_json(std::string_view path, const json::Value& body, bool require_auth) const {
  return json_call<json::Value>("POST", path, json::dump(body), require_auth);
}

Result<json::Value> ApiClient::get_json(std::string_view path, bool require_auth) const {
  return json_call<json::Value>("GET", path, std::nullopt, require_auth);
}

Result<DesktopAuthExchangeResponse> ApiClient::desktop_auth_exchange(const std::string& setup_code) const {
  ApiRequest request{"POST", std::string(kDesktopExchangePath), json::to_text(DesktopAuthExchange{setup_code}), false, {}};
  // No token goes along, so this flag alone makes `send` insist on https or loopback for the setup
  // code.
  request.carries_secret = true;
  request.send_token = false;
  auto response = send(request);
  if (!response) return fail(std::move(response).error());
  KV_TRY(backend::check_status(*response, backend::BodyInErrors::never));
  return backend::read_reply<DesktopAuthExchangeResponse>(kDesktopExchangePath, response->body,
                                                          backend::BodyInErrors::never);
}

// Authentication is fixed to required here; a call that works without a token cannot use this.
Result<void> ApiClient::send_discarding_reply(std::string method, std::string path,
                                              std::optional<std::string> body) const {
  auto response = send(ApiRequest{std::move(method), std::move(path), std::move(body), true, {}});
  if (!response) return fail(std::move(response).error());
  return backend::check_status(*response);
}

}  // namespace korvane
