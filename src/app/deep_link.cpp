/*
 * Turns opened links into app actions. Texts from the shell are parsed on the calling thread, then
 * a spawned task takes them one by one through a scheme check and a route choice to either a
 * sign-in or a terminal focus. A sign-in spends its code at the backend first, may then block that
 * task on a question to the user, and only afterwards writes the shared session and tells the
 * pages. Results carry failures back to the loop, which is the one place that logs and reports
 * them. The account of the last sign-in lives in a process-wide record with its own mutex, apart
 * from the session.
 */
#include "app/deep_link.hpp"

#include <future>
#include <mutex>

#include "backend/api_client.hpp"
#include "core/bridge.hpp"
#include "base/logging.hpp"
#include "core/startup_state.hpp"
#include "base/url_util.hpp"
#include "app/window_util.hpp"

namespace korvane::deep_link {

namespace {

constexpr std::string_view kDeepLinkLog = "korvane_lib::deep_link";

// Gives 0 to 15, or -1 for a character that is no hex digit, which form_decode relies on to
// recognise a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For example "a%2Fb+c" becomes "a/b c": 2 * 16 + 15 is 47, the slash.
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
      // An escape that is cut short or has a non-hex digit lands here too, so "%4" and "%zz" stay
      // as they are instead of failing the link.
      out += c;
    }
  }
  return out;
}

// The order of the query decides, not the order of names: with {"setup_code", "code"},
// "code=a&setup_code=b" gives "a". A name that is present without a value gives an empty string,
// not nullopt.
std::optional<std::string> first_value(const boost::urls::url_view& url, std::initializer_list<std::string_view> names) {
  if (!url.has_query()) return std::nullopt;
  for (auto& [k, v] : form_pairs(url.encoded_query()))
    for (auto n : names)
      if (k == n) return v;
  return std::nullopt;
}

json::Value opt_value(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// The account of the login that the last deep-link sign-in stored, while
// that login is still the stored one (the session holds no account id).
struct LastSignIn {
  // Guards both fields below, which must be read and written as a pair.
  std::mutex mutex;
  // Tells which login user_id belongs to: the id counts only while this equals the session's
  // token.
  std::string token;
  std::optional<std::string> user_id;
};
// Kept in memory only, so after a restart the account of a stored login is unknown until the next
// deep-link sign-in.
LastSignIn& last_sign_in() {
  static LastSignIn last;
  return last;
}

std::string describe_login(const std::optional<std::string>& user, const std::optional<std::string>& workspace) {
  if (user && workspace) return fmt::format("account {} in workspace {}", logging::outside(*user), logging::outside(*workspace));
  if (user) return fmt::format("account {}", logging::outside(*user));
  if (workspace) return fmt::format("workspace {}", logging::outside(*workspace));
  return "an unnamed account";
}

// A sign-in that would put another account's or workspace's login in place
// of the stored one goes on only when the user says so: any local page can
// open a korvane: link, and the daemon would run that account's tasks on the
// user's repositories. A first sign-in (no stored login) is not asked about.
bool swap_confirmed(const platform::AppHandle& app, const session::SessionInfo& stored,
                    const std::optional<std::string>& stored_user, const DesktopAuthExchangeResponse& answer) {
  if (!stored.token) return true;
  // Ids are compared only when both sides have one. Stored workspace "w1" against an answer with
  // "w2" asks the user; the same workspace and account, as when signing in again, does not.
  const bool other_workspace = stored.workspace_id && answer.workspace_id && *stored.workspace_id != *answer.workspace_id;
  const bool other_account = stored_user && answer.user_id && *stored_user != *answer.user_id;
  if (!other_workspace && !other_account) return true;
  const std::string current = describe_login(stored_user, stored.workspace_id);
  const std::string next = describe_login(answer.user_id, answer.workspace_id);
  platform::Confirmation question;
  question.title = "Switch Korvane to another account?";
  question.message = fmt::format(
      "A sign-in link would replace the login of {} with the login of {}. Korvane would then run that "
      "account's tasks on this computer. Switch only if you opened this link yourself.",
      current, next);
  question.accept_label = "Switch account";
  question.reject_label = "Keep current login";
  // Shared with the callback because the answer may come after the wait has timed out and this
  // function has returned; the promise must still exist then.
  auto answered = std::make_shared<std::promise<bool>>();
  auto future = answered->get_future();
  app->confirm(question, [answered](bool yes) { answered->set_value(yes); });
  // The user may be away: an unanswered question drops the link in the end.
  bool yes = future.wait_for(confirm_limit()) == std::future_status::ready && future.get();
  if (!yes) {
    logging::warn(kDeepLinkLog, "deep-link sign-in dropped: switching the stored login to another account was not confirmed",
                  {{"current", current}, {"new", next}});
  }
  return yes;
}

Result<void> sign_in(const platform::AppHandle& app, const boost::urls::url_view& url, const ApiClient& api,
                     const session::SharedSession& session) {
  auto code = first_value(url, {"setup_code", "code"});
  if (!code) return fail("missing setup_code in auth callback");
  // The exchange has to precede the question, since only its answer names the new account and
  // workspace.
  auto answer = api.desktop_auth_exchange(*code);
  if (!answer) return fail(std::move(answer).error());

  // Takes a copy, so the session is not being read while the user thinks about the question.
  auto stored = startup::read_now(*session, [](const session::SessionInfo& s) { return s; });
  std::optional<std::string> stored_user;
  {
    // The block ends the lock before swap_confirmed, which can wait for minutes.
    auto& last = last_sign_in();
    std::lock_guard lock(last.mutex);
    if (stored.token && *stored.token == last.token) stored_user = last.user_id;
  }
  // A declined switch counts as handled: the stored login stays, and the pages get neither a
  // completion nor an error.
  if (!swap_confirmed(app, stored, stored_user, *answer)) return {};

  // The new login replaces the stored one as a whole: an id, expiry or
  // workspace of an earlier token must not stay next to the new token.
  startup::write_now(*session, [&](session::SessionInfo& s) {
    s = session::SessionInfo{};
    s.token = answer->client_token;
    s.workspace_id = answer->workspace_id;
  });
  {
    auto& last = last_sign_in();
    std::lock_guard lock(last.mutex);
    last.token = answer->client_token;
    last.user_id = answer->user_id;
  }

  // Carries ids only, never the token; an id the backend did not give is sent as null.
  json::Value payload = json::Value::object();
  payload["user_id"] = opt_value(answer->user_id);
  payload["workspace_id"] = opt_value(answer->workspace_id);
  (void)app->emit("auth://complete", payload);
  bridge::emit_native(*app, "auth", "complete", payload);
  (void)window_util::show_main_with_url(app, std::nullopt);
  return {};
}

Result<void> terminal(const platform::AppHandle& app, const boost::urls::url_view& url) {
  // A link that names no window still opens the terminal and sends an empty windowId.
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

// The size test must come first: without it the subtraction would wrap around and substr would
// throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Hands out the variable itself, without a lock, so a new limit should be set before links are
// being handled.
std::chrono::milliseconds& confirm_limit() {
  static std::chrono::milliseconds limit{std::chrono::minutes(5)};
  return limit;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Pieces are split before they are decoded, so an escaped '&' or '=' stays part of its value.
    // "a=1&&b=%26&c" gives ("a", "1"), ("b", "&") and ("c", ""); the empty piece is skipped.
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' separates, so "a=b=c" is "a" with the value "b=c".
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
  logging::info(kDeepLinkLog, "ignoring unknown deep-link route", {{"route", logging::outside(route)}});
  // An unknown route is a success to the caller, so the pages see no error for it.
  return {};
}

void handle_incoming(const platform::AppHandle& app, const std::vector<boost::urls::url>& urls,
                     const std::shared_ptr<ApiClient>& api, const session::SharedSession& session) {
  for (const auto& url : urls) {
    auto r = handle_one(app, url, *api, session);
    if (r) continue;
    // The pages get just the message; the full chain of causes goes to the log.
    const std::string message = r.error().message();
    logging::error(kDeepLinkLog, "failed to handle deep link",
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
      logging::warn(kDeepLinkLog, "ignoring invalid deep-link URL",
                    {{"url", redacted(text)}, {"error", u.error().message()}});
      continue;
    }
    parsed.push_back(std::move(*u));
  }
  if (parsed.empty()) return;
  // The task owns the parsed URLs and its own references to the client and session, since the
  // caller returns before the links are handled.
  startup::spawn([app, parsed = std::move(parsed), api = std::move(api), session = std::move(session)] {
    handle_incoming(app, parsed, api, session);
  });
}

void subscribe(const platform::AppHandle& app, std::shared_ptr<ApiClient> api, session::SharedSession session) {
  // The app comes from the callback's argument rather than a capture, so the stored handler does
  // not itself keep the app alive. Client and session are copied for each call, as the handler may
  // run many times.
  app->on_open_urls([api = std::move(api), session = std::move(session)](const platform::AppHandle& app,
                                                                          const std::vector<std::string>& urls) {
    on_open_urls(app, urls, api, session);
  });
}

}  // namespace korvane::deep_link
