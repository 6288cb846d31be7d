/*
 * Serves the pages' requests about windows, page events and the local bridge. The window functions
 * look up the registered `WindowOps` at every call and hand back its result, or one shared error
 * when there is none. An outgoing page event is checked, emitted and then repeated as a bridge
 * envelope, while an incoming envelope is logged first and filtered afterwards. The status probe
 * blocks its thread and treats a failed request as an answer.
 */
#include "commands/window_commands.hpp"

#include <stdlib.h>

#include <chrono>

#include "base/http_client.hpp"
#include "base/logging.hpp"

namespace korvane::commands {

namespace {

constexpr const char* kWindowCommandsLog = "korvane_lib::commands";

// An empty text is blank too, since the loop then finds nothing to object to. Only the six ASCII
// space characters count, so a non-breaking space is text.
bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Gives null both for a null handle and for a shell without the state, so callers test one pointer
// for both cases.
std::shared_ptr<WindowOps> window_ops(const platform::AppHandle& app) {
  return app ? app->state<WindowOps>() : nullptr;
}

Unexpected no_window_ops() { return fail("window operations are not available"); }

}  // namespace

std::optional<std::string> check_event_name(std::string_view event) {
  for (char c : event) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(event);
  }
  return std::nullopt;
}

std::optional<std::string> online_window_url(const std::string& frontend_url, const std::string& server_url) {
  const std::string& chosen = is_blank(frontend_url) ? server_url : frontend_url;
  if (is_blank(chosen)) return std::nullopt;
  return chosen;
}

boost::asio::awaitable<Result<void>> show_online_window(platform::AppHandle app, std::shared_ptr<AppState> state) {
  // Both URLs are copied inside the block so that `config` is gone before the window operation
  // starts.
  std::string frontend_url, server_url;
  {
    auto config = co_await state->config->read();
    frontend_url = config->frontend_url;
    server_url = config->server_url;
  }
  auto ops = window_ops(app);
  if (!ops) co_return no_window_ops();
  co_return ops->show_main_with_resolved_url(app, online_window_url(frontend_url, server_url));
}

Result<void> focus_main_window(const platform::AppHandle& app) {
  auto ops = window_ops(app);
  if (!ops) return no_window_ops();
  return ops->show_main_with_url(app, std::nullopt);
}

Result<void> show_supervisor_window(const platform::AppHandle& app) {
  auto ops = window_ops(app);
  if (!ops) return no_window_ops();
  return ops->show_supervisor(app);
}

Result<void> notify_frontend(const platform::AppHandle& app, const std::string& event, const json::Value& payload) {
  // Pages talk to pages only in their own namespace: a page never emits an
  // event of the native side (the bridge's envelopes, the tray's events).
  if (event.rfind(kPageEventPrefix, 0) != 0) {
    return failf("event `{}` is not a page event: page events are named \"{}...\"", excerpt(event),
                 kPageEventPrefix);
  }
  // The prefix alone is not enough: "page:a b" passes the test above and is refused here for its
  // space.
  if (auto refused = check_event_name(event)) return fail(*refused);
  KV_TRY(app->emit(event, payload));
  json::Value forwarded = json::Value::object();
  forwarded["event"] = event;
  forwarded["payload"] = payload;
  bridge::emit_native(*app, kNotificationTopic, kLegacyForwardedAction, std::move(forwarded));
  return {};
}

void report_bridge_event(const platform::AppHandle& app, const BridgeEnvelope& envelope) {
  logging::info(kWindowCommandsLog, "received frontend bridge event",
                {{"topic", logging::outside(envelope.topic)},
                 {"action", logging::outside(envelope.action)},
                 {"source", logging::outside(envelope.source)}});
  if (envelope.topic != kNotificationTopic) return;
  const json::Value& payload = envelope.payload;
  if (!payload.is_object()) return;
  std::string title(kDefaultNotificationTitle);
  // A title that is missing or not text leaves the default; an empty text replaces it.
  if (auto it = payload.find("title"); it != payload.end() && it->is_string()) title = it->get<std::string>();
  auto body = payload.find("body");
  // The end test must come first, as the iterator may not be read there. A body of 5 or "" ends
  // the call quietly.
  if (body == payload.end() || !body->is_string() || body->get_ref<const std::string&>().empty()) return;
  if (auto shown = app->show_notification({title, body->get<std::string>()}); !shown) {
    logging::debug(kWindowCommandsLog, "bridge notification not shown", {{"error", shown.error().message()}});
  }
}

Result<ExtBridgeStatus> ext_bridge_status(unsigned short port) {
  http::ClientOptions options;
  options.proxy = http::ProxyKind::Direct;
  // A peer that accepts and never answers would otherwise hold the page's
  // call for good.
  options.connect_timeout = std::chrono::seconds(5);
  options.timeout = std::chrono::seconds(10);
  // The status is a few bytes; a peer that streams more is not the bridge.
  options.max_body_bytes = 64 * 1024;
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  auto response = http::send(options, request);
  // A request that fails, by refusal or timeout for example, means "not connected" and is no error
  // to the page.
  if (!response) return ExtBridgeStatus{false};
  auto status = json::record_from_text<ExtBridgeStatus>(response->body, "struct ExtBridgeStatus");
  if (!status) return fail("error decoding response body");
  return *status;
}

}  // namespace korvane::commands
