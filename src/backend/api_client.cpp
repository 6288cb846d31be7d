#include "backend/api_client.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include "core/startup_state.hpp"
#include "base/url_util.hpp"

namespace korvane {

http::ClientOptions client_options(const ProxyRule& proxy) {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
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
  if (!url) return ProxyRule{ProxyRule::Kind::Direct, {}};
  auto context = "building proxy from " + *url;
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return fail(Error(parsed.error().message()).context(context));
  std::string scheme(parsed->scheme());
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

Result<std::shared_ptr<ApiClient>> ApiClient::create(SharedConfig config,
                                                     session::SharedSession session) {
  ProxyMode mode = ProxyMode::none;
  std::optional<std::string> url;
  if (auto settings = config->try_read()) {
    mode = (*settings)->proxy_mode;
    url = (*settings)->proxy_url;
  }
  auto rule = proxy_rule(mode, url);
  if (!rule) return fail(std::move(rule).error());

  CURL* probe = curl_easy_init();
  if (!probe) return fail("building the HTTP client");
  curl_easy_cleanup(probe);

  std::shared_ptr<ApiClient> client(new ApiClient());
  client->config_ = std::move(config);
  client->session_ = std::move(session);
  client->proxy_ = std::move(*rule);
  return client;
}

std::optional<std::string> ApiClient::token() const {
  return startup::read_now(*session_, [](const session::SessionInfo& s) { return s.token; });
}

}  // namespace korvane

namespace korvane {

std::string ApiClient::server_url() const {
  return startup::read_now(*config_, [](const AppConfig& c) { return c.server_url; });
}

Result<DesktopAuthExchangeResponse> ApiClient::desktop_auth_exchange(const std::string& setup_code) const {
  const std::string url = url_util::join(server_url(), kDesktopExchangePath);
  const std::string post = "POST " + url;
  // A setup code or token never travels in clear text off this machine.
  if (!url_may_receive_credentials(url)) {
    return fail(Error("refusing to send credentials to a non-https, non-loopback URL").context(post));
  }
  const http::ClientOptions options = client_options(proxy_);
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (auto t = token()) request.headers.emplace_back("Authorization", "Bearer " + *t);
  request.body = json::to_text(DesktopAuthExchange{setup_code});

  auto response = http::send(options, request);
  if (!response) return fail(std::move(response).error().context(post));
  if (response->status == 401 || response->status == 403) return fail("not authenticated");
  if (response->status < 200 || response->status > 299) {
    return failf("{}: {}", response->status, response->body);
  }
  auto parsed = json::from_text<DesktopAuthExchangeResponse>(response->body);
  if (!parsed) {
    return fail(std::move(parsed).error().context(
        fmt::format("parsing response from {}: {}", kDesktopExchangePath, response->body)));
  }
  return std::move(*parsed);
}

}  // namespace korvane

// Hook gate: project-memory audits and intervention notices.
namespace korvane {

namespace {


// A JSON POST with the bearer token when one is held. The token never goes
// in clear text off this machine: such a request is refused.
Result<http::Response> post_with_token(const ProxyRule& proxy, const std::string& url, std::optional<std::string> token,
                                       std::string body) {
  const std::string post = "POST " + url;
  if (token && !url_may_receive_credentials(url)) {
    return fail(Error("refusing to send credentials to a non-https, non-loopback URL").context(post));
  }
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.body = std::move(body);
  auto response = http::send(client_options(proxy), request);
  if (!response) return fail(std::move(response).error().context(post));
  return std::move(*response);
}

}  // namespace

Result<json::Value> ApiClient::post_json(std::string_view path, const json::Value& body, bool require_auth) const {
  auto held = token();
  if (require_auth && !held) return fail("not authenticated");
  const std::string url = url_util::join(server_url(), path);
  auto response = post_with_token(proxy_, url, std::move(held), json::dump(body));
  if (!response) return fail(std::move(response).error());
  if (response->status == 401 || response->status == 403) return fail("not authenticated");
  if (response->status < 200 || response->status > 299) return failf("{}: {}", response->status, response->body);
  if (response->body.find_first_not_of(" \t\r\n") == std::string::npos) return json::Value();  // no content
  auto parsed = json::parse(response->body);
  if (!parsed) {
    return fail(std::move(parsed).error().context(fmt::format("parsing response from {}: {}", path, response->body)));
  }
  return json::to_tree(*parsed);
}

}  // namespace korvane
