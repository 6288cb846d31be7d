// URLs of the `korvane` scheme: the sign-in callback (a one-time setup code
// exchanged with the backend for the device's token) and the terminal focus.
// Every other route is ignored. URLs are handled one after another; a failure
// is logged, sent to the pages and does not stop the URLs after it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "base/error.hpp"
#include "platform/shell.hpp"
#include "core/session.hpp"

namespace korvane {

class ApiClient;

namespace deep_link {

inline constexpr std::string_view kScheme = "korvane";

// How long a sign-in that would switch the stored login to another account
// waits for the user's answer before the link is dropped (5 minutes; tests
// shrink it).
std::chrono::milliseconds& confirm_limit();

// The query as application/x-www-form-urlencoded pairs (percent-escapes
// decoded, "+" read as a space); no query gives no pairs.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Host followed by path ("auth/callback").
std::string route_of(const boost::urls::url_view& url);

// One URL. Errors carry the message the pages get.
Result<void> handle_one(const platform::AppHandle& app, const boost::urls::url_view& url, const ApiClient& api,
                        const session::SharedSession& session);

// The URLs in order, each awaited before the next; failures are logged, sent
// as "deep-link://error" and an "auth"/"error" envelope, and skipped.
void handle_incoming(const platform::AppHandle& app, const std::vector<boost::urls::url>& urls,
                     const std::shared_ptr<ApiClient>& api, const session::SharedSession& session);

// The handler for newly opened URLs: parses them (an unparsable one is
// logged, redacted, and left out; the others still go on) and hands the list
// to `handle_incoming` on a task of its own.
void on_open_urls(const platform::AppHandle& app, const std::vector<std::string>& urls,
                  std::shared_ptr<ApiClient> api, session::SharedSession session);

// Registers `on_open_urls` with the shell.
void subscribe(const platform::AppHandle& app, std::shared_ptr<ApiClient> api, session::SharedSession session);

}  // namespace deep_link
}  // namespace korvane
