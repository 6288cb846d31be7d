#include "base/url_util.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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

namespace {

// What is wrong with a text that does not parse as an absolute URL, in the
// terms of the one who typed it (the parser's own words, "mismatch" or
// "need more", tell nobody what to change).
std::string url_fault(std::string_view text) {
  if (text.empty()) return "the address is empty";
  const auto colon = text.find(':');
  const bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                         std::isalpha(static_cast<unsigned char>(text[0])) &&
                         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                         });
  if (!scheme_ok) return "it does not begin with a scheme such as https:// (write it as https://host)";
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return "it holds a space or a control character, which an address cannot hold";
  }
  return "it is not a valid address (check the host name, the port and any characters that need escaping)";
}

}  // namespace

Result<boost::urls::url> parse_absolute(std::string_view text) {
  // An absolute URL may end in a fragment ("korvane://auth/callback?code=A#x").
  auto r = boost::urls::parse_uri(text);
  if (!r) return fail(url_fault(text));
  return boost::urls::url(*r);
}

std::string scheme_lower(const boost::urls::url_view& u) {
  std::string out(u.scheme());
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One number of an IPv4 host: decimal, octal with a leading "0", hex with "0x".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;  // "0x" alone is zero
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// Whether the last label (after one trailing dot) is a number, which makes
// the host an IPv4 address or an invalid one.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (all_digits(last)) return true;
  return last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
         std::all_of(last.begin() + 2, last.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  while (true) {
    auto dot = host.find('.');
    auto n = ipv4_number(host.substr(0, dot));
    if (!n) return std::nullopt;
    numbers.push_back(*n);
    if (numbers.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::size_t rest = 5 - numbers.size();  // bytes the last number fills
  if (numbers.back() >= (1ull << (8 * rest))) return std::nullopt;
  std::uint32_t value = static_cast<std::uint32_t>(numbers.back());
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    value |= static_cast<std::uint32_t>(numbers[i]) << (8 * (3 - i));
  }
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The host libcurl connects to for `url`, lower-cased; none when it refuses it.
std::optional<std::string> curl_host(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  std::string out(host);
  curl_free(host);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

Result<UrlHost> url_host(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])) ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return fail("no scheme");
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("no authority");
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('\\') != std::string_view::npos) return fail("backslash in the authority");
  UrlHost out;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("text after the IPv6 address");
      out.port = std::string(after.substr(1));
    }
  } else if (auto sep = authority.find(':'); sep != std::string_view::npos) {
    host = authority.substr(0, sep);
    out.port = std::string(authority.substr(sep + 1));
  }
  if (!all_digits(out.port)) return fail("port is not a number");
  if (host.empty()) return fail("empty host");
  out.written.assign(host);
  for (char& c : out.written) c = ascii_lower(c);
  out.percent = out.written.find('%') != std::string::npos;
  if (out.written.front() == '[') {
    std::string inner = out.written.substr(1, out.written.size() - 2);
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return fail("invalid IPv6 address");
    std::memcpy(out.address.data(), &addr, 16);
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
    out.type = UrlHost::Type::ipv6;
    out.host = fmt::format("[{}]", buf);
  } else if (!out.percent && ends_in_number(out.written)) {
    auto v4 = parse_ipv4(out.written);
    if (!v4) return fail("invalid IPv4 address");
    std::copy(v4->begin(), v4->end(), out.address.begin());
    out.type = UrlHost::Type::ipv4;
    out.host = fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  } else {
    out.host = out.written;
  }
  return out;
}

bool is_loopback_url(std::string_view url) {
  auto h = url_host(url);
  if (!h || h->userinfo || h->percent) return false;
  bool loopback = false;
  switch (h->type) {
    case UrlHost::Type::name: loopback = h->host == "localhost"; break;
    case UrlHost::Type::ipv4: loopback = h->address[0] == 127; break;
    case UrlHost::Type::ipv6: {
      static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      loopback = h->address == kLoopback;
      break;
    }
  }
  if (!loopback) return false;
  // The HTTP client must see the same host in the same text.
  auto theirs = curl_host(url);
  return theirs && *theirs == h->host;
}

bool is_loopback_host(const boost::urls::url_view& u) { return is_loopback_url(u.buffer()); }

bool is_plaintext_scheme(std::string_view scheme) { return scheme == "http" || scheme == "ws"; }

std::string join(std::string_view base, std::string_view path) {
  // A fragment of the base never reaches a request.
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
  else return failf("unsupported URL scheme '{}' in '{}'", excerpt(scheme), excerpt(text));
  u->remove_fragment();
  return std::string(u->buffer());
}

std::string mask_password(std::string_view url) {
  std::size_t start = 0;
  std::size_t end = url.size();
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = scheme + 3;
    end = std::min(url.find_first_of("/?#", start), url.size());
  } else {
    // Not a URL a client could use (a mistyped scheme, a missing "//"):
    // every "@" before a query may end user information.
    end = std::min(url.find_first_of("?#"), url.size());
  }
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += kMaskedPassword;
  out += url.substr(start + at);
  return out;
}

}  // namespace korvane::url_util
