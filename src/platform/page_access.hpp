// Which pages may use the shell: the access matcher behind every shell
// capability and native command that a page calls.
//
// A page is admitted when it is a built-in page (served from the shell's own
// scheme) or its address matches one of the remote patterns of the rules, or
// it is a plain-http page on a private IPv4 address whose origin is exactly
// the origin of a configured front-end or server URL. Only top frames of the
// listed windows are ever admitted.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/shell.hpp"

namespace korvane::platform {

// The scheme and host of the built-in pages: "korvane-app://localhost/index.html".
inline constexpr std::string_view kEmbeddedScheme = "korvane-app";
inline constexpr std::string_view kEmbeddedHost = "localhost";

// The address of a built-in page ("index.html" -> "korvane-app://localhost/index.html").
std::string embedded_page_url(std::string_view path);
// The bundle path of a built-in page address, or none when `url` is not one.
std::optional<std::string> embedded_page_path(std::string_view url);

// "*" in a pattern matches any text (also none) of the URL part it stands in:
// scheme, host, port or path. A pattern without a path matches the origin
// alone (an empty path or "/"). Query and fragment are not looked at. URLs
// with user information never match.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// "scheme://host[:port]" of an http(s) URL (default ports left out), or none.
std::optional<std::string> url_origin(std::string_view url);

// Where a window's top frame may go: the built-in pages, "about:blank", and
// pages of the origins the window was given (`given` holds the addresses the
// program itself loaded into it). Everything else is the user's browser's.
bool navigation_allowed(const std::vector<std::string>& given, std::string_view url);
// Whether a page's link to `url` that the window does not load is handed to
// the user's browser: http(s) and mailto links are, other schemes are dropped.
bool opens_outside(std::string_view url);

// 10/8, 172.16/12 and 192.168/16.
bool is_private_ipv4(std::string_view host);

// The configured front-end and server URLs; a plain-http one on a private
// address admits pages of exactly its origin. Thread-safe; the shell keeps
// one in its managed state, start-up and the server-URL command set it.
class ConfiguredPageOrigins {
 public:
  void set(std::vector<std::string> urls);
  std::vector<std::string> urls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

struct PageRequest {
  std::string_view window;  // label of the calling window
  std::string_view url;     // the calling page's committed address
  bool top_frame = true;
};

// Whether the page may call native commands (and, with the command check
// below, shell capabilities). The error names the reason.
Result<void> check_page(const AccessRules& rules, const std::vector<std::string>& configured_urls,
                        const PageRequest& page);

// Whether the page may call the shell capability `command` ("window.show").
// Commands outside the rules' table are refused for every page.
Result<void> check_shell_command(const AccessRules& rules,
                                 const std::vector<std::string>& configured_urls,
                                 const PageRequest& page, std::string_view command);

// The most bytes one bridge message of a page may hold.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;

// Checks a page's bridge message before it is parsed in full: at most
// `max_bytes` long, and, when longer than `kBridgeMessageProbeBytes`,
// starting with the window's token exactly as the bridge script writes it
// ({"token":"<token>",...). A large message from a frame without the token
// thus costs no parse; a short one is parsed so that its error is precise
// (the token is checked again after parsing).
inline constexpr std::size_t kBridgeMessageProbeBytes = 4096;
Result<void> check_bridge_message(std::string_view text, std::string_view token,
                                  std::size_t max_bytes = kMaxBridgeMessageBytes);

// The refusal of a bridge message that did not read: "malformed bridge
// message: ", the key the fault lies in (where it lies in one) and the
// reader's text; a text cut inside a character (a lone UTF-16 surrogate, as
// a page that cuts a string in the middle of an emoji sends) says so.
std::string malformed_bridge_text(std::string_view text, std::size_t offset, const Error& error);

}  // namespace korvane::platform
