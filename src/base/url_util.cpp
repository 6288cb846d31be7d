#include "base/url_util.hpp"

#include <array>
#include <cstdint>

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
  auto r = boost::urls::parse_absolute_uri(text);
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
  return std::string(u->buffer());
}

}  // namespace korvane::url_util
