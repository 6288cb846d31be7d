// Small URL helpers on Boost.URL shared by the configuration check, the
// backend client and the control channel.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/error.hpp"

namespace korvane::url_util {

// Removes Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode_space(std::string_view text);

// Parses an absolute URL ("scheme:...", a fragment allowed). The error message is the parser's
// description of what is wrong.
Result<boost::urls::url> parse_absolute(std::string_view text);

// The scheme in lower case ("" when there is none).
std::string scheme_lower(const boost::urls::url_view& u);

// True when the host is the name "localhost" (any ASCII case), an IPv4
// address in 127.0.0.0/8 (shorthand forms such as "127.1" included) or the
// IPv6 address ::1.
bool is_loopback_host(const boost::urls::url_view& u);

// True for the plaintext schemes "http" and "ws".
bool is_plaintext_scheme(std::string_view scheme_lower);

// `base` without its fragment and trailing slashes, followed by `path`
// (which starts with "/"): "https://h/#x" + "/api/x" -> "https://h/api/x".
std::string join(std::string_view base, std::string_view path);

// The WebSocket form of an HTTP URL: http -> ws, https -> wss; ws and wss are
// kept; other schemes fail.
Result<std::string> to_websocket(std::string_view url);

}  // namespace korvane::url_util
