// The window and bridge commands of the pages: bring up the main window on
// the online dashboard, bring it forward, open the supervisor window, send a
// page event on a page's behalf, take a bridge envelope from a page (which
// may raise a desktop notification), and probe the local bridge service.
//
// The windows themselves are the application layer's: it registers a
// `WindowOps` as managed state of the shell before the first page loads, and
// the commands find it there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "commands/commands.hpp"
#include "core/bridge.hpp"
#include "platform/shell.hpp"

namespace korvane::commands {

// The window operations the commands drive; implemented by the application
// layer over its window helpers.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Loads the online URL (with its reload and platform keys) into the main
  // window, creating it when missing; without a usable URL only brings an
  // existing main window forward.
  virtual Result<void> show_main_with_resolved_url(const platform::AppHandle& app,
                                                   const std::optional<std::string>& raw) = 0;
  // Brings the main window forward; with a URL, creates and navigates it.
  virtual Result<void> show_main_with_url(const platform::AppHandle& app, const std::optional<std::string>& url) = 0;
  // Shows the supervisor window (created on first use) and hides main.
  virtual Result<void> show_supervisor(const platform::AppHandle& app) = 0;
  // Brings the terminal window forward, creating it when missing.
  virtual Result<void> open_terminal(const platform::AppHandle& app) = 0;
};

// The answer of the local bridge probe, and the record read from its reply
// (an absent `connected` reads as false).
struct ExtBridgeStatus {
  bool connected = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("connected", s.connected, json::defaulted);
  }
  bool operator==(const ExtBridgeStatus&) const = default;
};

inline constexpr unsigned short kExtBridgePort = 47633;
inline constexpr std::string_view kNotificationTopic = "notification";
inline constexpr std::string_view kLegacyForwardedAction = "legacy-forwarded";
inline constexpr std::string_view kDefaultNotificationTitle = "Korvane";

// The shell's rule for page event names: letters, digits, "-", "/", ":", "_"
// (an empty name passes). The refusal text, or none.
std::optional<std::string> check_event_name(std::string_view event);

// The frontend URL when it holds a non-blank character, else the server URL;
// none when that is blank too.
std::optional<std::string> online_window_url(const std::string& frontend_url, const std::string& server_url);

boost::asio::awaitable<Result<void>> show_online_window(platform::AppHandle app, std::shared_ptr<AppState> state);
Result<void> focus_main_window(const platform::AppHandle& app);
Result<void> show_supervisor_window(const platform::AppHandle& app);

// The namespace of the events one page sends to the others.
inline constexpr std::string_view kPageEventPrefix = "page:";

// One page event `event` (named in the page namespace) with `payload` to
// every page, then the bridge envelope "notification" / "legacy-forwarded"
// with {event, payload}.
Result<void> notify_frontend(const platform::AppHandle& app, const std::string& event, const json::Value& payload);

// Logs the envelope; a "notification" envelope with a non-empty text `body`
// shows a desktop notification (title from the payload's text `title`, else
// "Korvane"). Never fails.
void report_bridge_event(const platform::AppHandle& app, const BridgeEnvelope& envelope);

// GET http://127.0.0.1:<port>/status. No answer: not connected; an answer
// whose body is no status object: "error decoding response body". Blocking.
Result<ExtBridgeStatus> ext_bridge_status(unsigned short port = kExtBridgePort);

}  // namespace korvane::commands
