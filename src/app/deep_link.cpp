#include "app/deep_link.hpp"

#include "backend/api_client.hpp"
#include "core/bridge.hpp"
#include "base/logging.hpp"
#include "core/startup_state.hpp"
#include "base/url_util.hpp"
#include "app/window_util.hpp"

namespace korvane::deep_link {

namespace {

constexpr std::string_view kTarget = "korvane_lib::deep_link";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> first_value(const boost::urls::url_view& url, std::initializer_list<std::string_view> names) {
  if (!url.has_query()) return std::nullopt;
  for (auto& [k, v] : form_pairs(url.encoded_query()))
    for (auto n : names)
      if (k == n) return v;
  return std::nullopt;
}

json::Value opt_value(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

Result<void> sign_in(const platform::AppHandle& app, const boost::urls::url_view& url, const ApiClient& api,
                     const session::SharedSession& session) {
  auto code = first_value(url, {"setup_code", "code"});
  if (!code) return fail("missing setup_code in auth callback");
  auto answer = api.desktop_auth_exchange(*code);
  if (!answer) return fail(std::move(answer).error());

  // The new login replaces the stored one as a whole: an id, expiry or
  // workspace of an earlier token must not stay next to the new token.
  startup::write_now(*session, [&](session::SessionInfo& s) {
    s = session::SessionInfo{};
    s.token = answer->client_token;
    s.workspace_id = answer->workspace_id;
  });

  json::Value payload = json::Value::object();
  payload["user_id"] = opt_value(answer->user_id);
  payload["workspace_id"] = opt_value(answer->workspace_id);
  (void)app->emit("auth://complete", payload);
  bridge::emit_native(*app, "auth", "complete", payload);
  (void)window_util::show_main_with_url(app, std::nullopt);
  return {};
}

Result<void> terminal(const platform::AppHandle& app, const boost::urls::url_view& url) {
  std::string window = first_value(url, {"window"}).value_or("");
  if (auto r = window_util::open_terminal(app); !r) return fail(Error(r.error().message()));
  bridge::emit_native(*app, "workbench", "focus", json::Value{{"windowId", window}});
  return {};
}

// The URL for a log line: every query value (a setup code, say) replaced,
// whatever the scheme; the fragment dropped.
std::string redacted(std::string_view text) {
  auto hash = text.find('#');
  if (hash != std::string_view::npos) text = text.substr(0, hash);
  auto q = text.find('?');
  if (q == std::string_view::npos) return logging::outside(text);
  std::string out(text.substr(0, q + 1));
  std::string_view query = text.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    out += piece.substr(0, eq);
    if (eq != std::string_view::npos) out += "=<redacted>";
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return logging::outside(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = piece.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(form_decode(name), form_decode(value));
  }
  return out;
}

std::string route_of(const boost::urls::url_view& url) {
  std::string route = url.has_authority() ? std::string(url.encoded_host()) : std::string();
  route += url.encoded_path();
  return route;
}

Result<void> handle_one(const platform::AppHandle& app, const boost::urls::url_view& url, const ApiClient& api,
                        const session::SharedSession& session) {
  auto scheme = url_util::scheme_lower(url);
  if (scheme != kScheme) return failf("unexpected scheme: {}", scheme);
  auto route = route_of(url);
  std::string host = url.has_authority() ? std::string(url.encoded_host()) : std::string();
  if (ends_with(route, "auth/callback") || host == "auth") return sign_in(app, url, api, session);
  if (host == "terminal") return terminal(app, url);
  logging::info(kTarget, "ignoring unknown deep-link route", {{"route", logging::outside(route)}});
  return {};
}

void handle_incoming(const platform::AppHandle& app, const std::vector<boost::urls::url>& urls,
                     const std::shared_ptr<ApiClient>& api, const session::SharedSession& session) {
  for (const auto& url : urls) {
    auto r = handle_one(app, url, *api, session);
    if (r) continue;
    const std::string message = r.error().message();
    logging::error(kTarget, "failed to handle deep link",
                   {{"url", redacted(url.buffer())},
                    {"error", logging::outside(r.error().chain())}});
    (void)app->emit("deep-link://error", json::Value(message));
    bridge::emit_native(*app, "auth", "error", json::Value{{"message", message}});
  }
}

void on_open_urls(const platform::AppHandle& app, const std::vector<std::string>& urls,
                  std::shared_ptr<ApiClient> api, session::SharedSession session) {
  std::vector<boost::urls::url> parsed;
  for (const auto& text : urls) {
    auto u = url_util::parse_absolute(text);
    if (!u) {
      logging::warn(kTarget, "ignoring invalid deep-link URL",
                    {{"url", redacted(text)}, {"error", u.error().message()}});
      continue;
    }
    parsed.push_back(std::move(*u));
  }
  if (parsed.empty()) return;
  startup::spawn([app, parsed = std::move(parsed), api = std::move(api), session = std::move(session)] {
    handle_incoming(app, parsed, api, session);
  });
}

void subscribe(const platform::AppHandle& app, std::shared_ptr<ApiClient> api, session::SharedSession session) {
  app->on_open_urls([api = std::move(api), session = std::move(session)](const platform::AppHandle& app,
                                                                          const std::vector<std::string>& urls) {
    on_open_urls(app, urls, api, session);
  });
}

}  // namespace korvane::deep_link
