// Small URL helpers on Boost.URL shared by the configuration check, the
// backend client and the control channel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/error.hpp"

namespace korvane::url_util {

// A URL with the password of its user information replaced by
// kMaskedPassword ("http://u:********@host:3128"), for every text that shows
// a configured URL (pages, errors, logs). Text that does not parse as a URL
// is masked as well: without "://" everything up to the last "@" before a
// query counts as user information, and all of it after the first ":" goes.
inline constexpr std::string_view kMaskedPassword = "********";
std::string mask_password(std::string_view url);

// Removes Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode_space(std::string_view text);

// Parses an absolute URL ("scheme:..."). The error message is the parser's
// description of what is wrong.
Result<boost::urls::url> parse_absolute(std::string_view text);

// The scheme in lower case ("" when there is none).
std::string scheme_lower(const boost::urls::url_view& u);

// is_loopback_url (below) of the URL's text.
bool is_loopback_host(const boost::urls::url_view& u);

// The host of a URL as a client connects to it. Unlike the general parser
// above, the host is the whole authority after any user information, up to
// the port: "http://127.0.0.1.evil.example/" has the host
// "127.0.0.1.evil.example", never "127.0.0.1".
struct UrlHost {
  std::string written;   // the host as written, ASCII lower-cased (IPv6 in brackets)
  std::string host;      // canonical: dotted IPv4, "[...]" IPv6 in its shortest form, else `written`
  std::string port;      // the digits after ':' ("" when none)
  bool userinfo = false;  // "name@" or "name:secret@" stood before the host
  bool percent = false;   // the host holds a percent-escape
  enum class Type { name, ipv4, ipv6 } type = Type::name;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes, or IPv6
};

// Splits "scheme://[userinfo@]host[:port][/...|?...|#...]". Fails without an
// authority, with an empty host, a port that is not digits, a bracketed host
// that is not an IPv6 address, or a host whose last label is a number that is
// not a valid IPv4 address. IPv4 hosts are read as browsers and libcurl read
// them: one to four numbers, each decimal, octal ("0" prefix) or hex ("0x"),
// the last filling the remaining bytes ("127.1" is 127.0.0.1).
Result<UrlHost> url_host(std::string_view url);

// True when `url` connects to this machine: host "localhost" (any ASCII
// case), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, with no user
// information and no percent-escape in the host, and libcurl reads the same
// host from the same text.
bool is_loopback_url(std::string_view url);

// True for the plaintext schemes "http" and "ws".
bool is_plaintext_scheme(std::string_view scheme_lower);

// `base` without its trailing slashes, followed by `path` (which starts
// with "/"): "https://h/" + "/api/x" -> "https://h/api/x".
std::string join(std::string_view base, std::string_view path);

// The WebSocket form of an HTTP URL: http -> ws, https -> wss; ws and wss are
// kept; other schemes fail.
Result<std::string> to_websocket(std::string_view url);

}  // namespace korvane::url_util
