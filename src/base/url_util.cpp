#include "base/url_util.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <boost/url/parse.hpp>

namespace korvane::url_util {

namespace {

// Decodes one UTF-8 code point starting at `i`; returns its length (0 when
// the bytes are not a valid sequence).
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

bool is_white_space(char32_t cp) {
  // The Unicode White_Space property.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The URL Standard's IPv4 parser for a host of one to four dot-separated
// numbers, each decimal, hexadecimal ("0x") or octal (a leading "0"); the
// last number fills the bytes the others left ("127.1" is 127.0.0.1). None
// when the host is not such an address.
std::optional<std::uint32_t> shorthand_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || count == 4) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
      unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                              : 99;
      if (digit >= base) return std::nullopt;
      value = value * base + digit;
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t last = parts[count - 1];
  if (last >= (1ull << (8 * (5 - count)))) return std::nullopt;
  return static_cast<std::uint32_t>(address | last);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(text, start, cp);
    if (len == 0 || !is_white_space(cp)) break;
    start += len;
  }
  text.remove_prefix(start);
  // Trailing: step back over continuation bytes to the start of each code point.
  while (!text.empty()) {
    std::size_t i = text.size() - 1;
    std::size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(text[i]) >> 6) == 0x2) {
      --i;
      ++back;
    }
    char32_t cp = 0;
    std::size_t len = decode_at(text, i, cp);
    if (len == 0 || i + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

Result<boost::urls::url> parse_absolute(std::string_view text) {
  // An absolute URL may end in a fragment ("korvane://auth/callback?code=A#x").
  auto r = boost::urls::parse_uri(text);
  if (!r) return fail(r.error().message());
  return boost::urls::url(*r);
}

std::string scheme_lower(const boost::urls::url_view& u) {
  std::string out(u.scheme());
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_loopback_host(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = u.host();
      // Shorthand IPv4 forms the URL Standard reads as addresses ("127.1").
      if (auto v4 = shorthand_ipv4(host)) return (*v4 >> 24) == 127;
      if (host.size() != 9) return false;
      for (char& c : host) c = ascii_lower(c);
      return host == "localhost";
    }
    default:
      return false;
  }
}

bool is_plaintext_scheme(std::string_view scheme) { return scheme == "http" || scheme == "ws"; }

std::string join(std::string_view base, std::string_view path) {
  // A fragment of the base names a place in a page, never part of a request.
  if (auto hash = base.find('#'); hash != std::string_view::npos) base = base.substr(0, hash);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

Result<std::string> to_websocket(std::string_view text) {
  auto u = parse_absolute(text);
  if (!u) return fail(std::move(u).error().context(fmt::format("invalid URL '{}'", text)));
  std::string scheme = scheme_lower(*u);
  if (scheme == "http" || scheme == "ws") u->set_scheme("ws");
  else if (scheme == "https" || scheme == "wss") u->set_scheme("wss");
  else return failf("unsupported URL scheme '{}' in '{}'", scheme, text);
  u->remove_fragment();  // WebSocket URLs carry none
  return std::string(u->buffer());
}

}  // namespace korvane::url_util
