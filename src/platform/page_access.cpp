/*
 * Decides from a page's address and window label whether it may reach native code, and where a
 * window may navigate. split_url takes an address apart or refuses it, and the origin, pattern and
 * built-in page checks work on its parts, so they share one reading of an address.
 * check_shell_command first runs check_page, which tries the built-in pages, then the remote
 * patterns, then the configured private origins. The bridge functions deal with raw message text
 * instead. The state kept here is the URL list of ConfiguredPageOrigins, behind its mutex.
 */
#include "platform/page_access.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.hpp"
#include "base/url_util.hpp"

namespace korvane::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each byte goes in as unsigned char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Glob match where '*' stands for any run of characters (also none).
bool glob(std::string_view pattern, std::string_view text) {
  // `star` is the place of the last '*' seen and `mark` the place in the text where its run ends.
  // On a mismatch the run grows by one character and matching resumes after the star. "*.b"
  // against "a.b.b" first matches ".b" at 1, finds text left over, grows the run to "a.b" and
  // matches ".b" at 3.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the pattern matches if nothing but stars was left of it.
  return p == pattern.size();
}

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
  std::string port;  // empty for the scheme's default
  std::string path;
};

std::optional<UrlParts> split_url(std::string_view text) {
  // An address without an authority, such as "about:blank" or a mailto link, is refused just
  // below, so callers that accept those compare the text themselves.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.has_userinfo()) return std::nullopt;
  // The host is the whole authority up to the port, as the web view reads it;
  // where the general parser stops earlier ("http://10.0.0.1.evil.example/"
  // read as 10.0.0.1 with a path of ".evil.example/") the page is refused.
  auto host = url_util::url_host(text);
  if (!host || host->userinfo || host->percent) return std::nullopt;
  // Both readings must give the same host and port, or a rule could be tested against one host
  // while the web view loads another.
  if (lower(u.encoded_host()) != host->written || u.port() != host->port) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(u.scheme());
  parts.host = host->host;
  parts.port = host->port;
  if ((parts.scheme == "http" && parts.port == "80") ||
      (parts.scheme == "https" && parts.port == "443")) {
    parts.port.clear();
  }
  // The path keeps its percent escapes, so patterns are compared with it as written.
  parts.path = std::string(u.encoded_path());
  return parts;
}

struct PatternParts {
  std::string scheme, host, port;
  std::optional<std::string> path;
};

// Cuts the pattern by hand, since a '*' may stand where a URL parser expects something else, such
// as a port number.
std::optional<PatternParts> split_pattern(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  PatternParts parts;
  parts.scheme = lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash));
  // The port separator is the last ':' outside an IPv6 literal.
  auto close = authority.rfind(']');
  // In "[::1]:8080" the last ':' is at 5, behind the ']' at 4, so the port is "8080". In "[::1]"
  // it is at 2, inside the literal, and the whole text is the host with an empty port.
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    parts.host = lower(authority.substr(0, colon));
    parts.port = std::string(authority.substr(colon + 1));
  } else {
    parts.host = lower(authority);
  }
  return parts;
}

bool is_listed_window(const AccessRules& rules, std::string_view window) {
  return std::find(rules.windows.begin(), rules.windows.end(), window) != rules.windows.end();
}

// Host, port and scheme must equal those of one configured URL; its path plays no part. Configured
// entries that split_url refuses are passed over.
bool is_private_origin_of(const std::vector<std::string>& configured_urls, const UrlParts& page) {
  if (page.scheme != "http" || !is_private_ipv4(page.host)) return false;
  for (const auto& configured : configured_urls) {
    auto c = split_url(configured);
    if (c && c->scheme == "http" && c->host == page.host && c->port == page.port) return true;
  }
  return false;
}

}  // namespace

// Leading slashes go, so "/index.html" and "index.html" give the same address.
std::string embedded_page_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}://{}/{}", kEmbeddedScheme, kEmbeddedHost, path);
}

// The root address gives an empty string, not none: callers must test whether a value is there,
// not whether it is empty.
std::optional<std::string> embedded_page_path(std::string_view url) {
  auto parts = split_url(url);
  if (!parts || parts->scheme != kEmbeddedScheme || parts->host != kEmbeddedHost ||
      !parts->port.empty()) {
    return std::nullopt;
  }
  std::string_view path = parts->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  auto p = split_pattern(pattern);
  auto u = split_url(url);
  if (!p || !u) return false;
  // An empty pattern port matches only the scheme's default port, which split_url has cleared; "*"
  // matches that and any other.
  if (!glob(p->scheme, u->scheme) || !glob(p->host, u->host) || !glob(p->port, u->port)) {
    return false;
  }
  if (!p->path) return u->path.empty() || u->path == "/";
  return glob(*p->path, u->path.empty() ? "/" : u->path);
}

std::optional<std::string> url_origin(std::string_view url) {
  auto u = split_url(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  if (u->port.empty()) return fmt::format("{}://{}", u->scheme, u->host);
  return fmt::format("{}://{}:{}", u->scheme, u->host, u->port);
}

bool navigation_allowed(const std::vector<std::string>& given, std::string_view url) {
  if (embedded_page_path(url)) return true;
  if (url == "about:blank") return true;
  auto origin = url_origin(url);
  if (!origin) return false;
  for (const auto& g : given) {
    // `origin` is known to hold a value here, so a given address without an http(s) origin yields
    // none and cannot match.
    if (url_origin(g) == origin) return true;
  }
  return false;
}

bool opens_outside(std::string_view url) {
  if (url_origin(url)) return true;
  // The length test leaves out a bare "mailto:" with nothing behind it.
  return url.size() > 7 && (url.substr(0, 7) == "mailto:" || url.substr(0, 7) == "MAILTO:");
}

bool is_private_ipv4(std::string_view host) {
  unsigned octets[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= host.size() || !std::isdigit(static_cast<unsigned char>(host[pos]))) return false;
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < host.size() && std::isdigit(static_cast<unsigned char>(host[pos]))) {
      value = value * 10 + static_cast<unsigned>(host[pos] - '0');
      // Checked at each digit, so `value` cannot overflow on a long run of digits.
      if (++digits > 3 || value > 255) return false;
      ++pos;
    }
    octets[i] = value;
    if (i < 3) {
      if (pos >= host.size() || host[pos] != '.') return false;
      ++pos;
    }
  }
  if (pos != host.size()) return false;
  return octets[0] == 10 || (octets[0] == 172 && octets[1] >= 16 && octets[1] <= 31) ||
         (octets[0] == 192 && octets[1] == 168);
}

void ConfiguredPageOrigins::set(std::vector<std::string> urls) {
  std::lock_guard<std::mutex> lock(mutex_);
  urls_ = std::move(urls);
}

std::vector<std::string> ConfiguredPageOrigins::urls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so a caller can go through the list while another thread
  // sets a new one.
  return urls_;
}

// Frame and window are tested before the address, so no address rule can admit a subframe or an
// unlisted window. After that one matching rule is enough.
Result<void> check_page(const AccessRules& rules, const std::vector<std::string>& configured_urls,
                        const PageRequest& page) {
  if (!page.top_frame) return fail("the shell is served only to the top frame of a page");
  if (!is_listed_window(rules, page.window)) {
    return failf("window `{}` may not use the shell", page.window);
  }
  if (rules.embedded_pages && embedded_page_path(page.url)) return {};
  for (const auto& pattern : rules.remote_urls) {
    if (url_pattern_matches(pattern, page.url)) return {};
  }
  if (auto parts = split_url(page.url); parts && is_private_origin_of(configured_urls, *parts)) {
    return {};
  }
  return failf("page `{}` may not use the shell", excerpt(page.url));
}

Result<void> check_shell_command(const AccessRules& rules,
                                 const std::vector<std::string>& configured_urls,
                                 const PageRequest& page, std::string_view command) {
  KV_TRY(check_page(rules, configured_urls, page));
  // Commands are compared whole; a '*' in the table has no special meaning here.
  if (std::find(rules.shell_commands.begin(), rules.shell_commands.end(), command) ==
      rules.shell_commands.end()) {
    return failf("shell command `{}` is not allowed", excerpt(command));
  }
  return {};
}

Result<void> check_bridge_message(std::string_view text, std::string_view token, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return failf("bridge message refused: {} bytes, more than the {} a message may have", text.size(), max_bytes);
  }
  constexpr std::string_view kHead = "{\"token\":\"";
  // The order of the tests matters: substr throws when its start lies past the end, and each match
  // proves the text long enough for the next start. With the token "abc" the head fills bytes 0 to
  // 9, the token 10 to 12, and the closing quote must be byte 13.
  bool tokened = text.substr(0, kHead.size()) == kHead &&
                 text.substr(kHead.size(), token.size()) == token &&
                 text.substr(kHead.size() + token.size(), 1) == "\"";
  // An empty token refuses messages of any length, since otherwise a window without one would
  // match `"token":""`. A text of exactly 4096 bytes still passes without its token.
  if (token.empty() || (!tokened && text.size() > kBridgeMessageProbeBytes)) {
    return fail("bridge message refused: it does not come from the top frame of the page");
  }
  return {};
}

std::string malformed_bridge_text(std::string_view text, std::size_t offset, const Error& error) {
  std::string out = "malformed bridge message: ";
  if (auto key = json::path_at(text, offset); !key.empty()) out += fmt::format("`{}`: ", key);
  const std::string& why = error.message();
  out += why;
  // The hint hangs on the wording of the JSON reader's errors; if that wording changes, the hint
  // disappears without any failure.
  if (why.find("surrogate") != std::string::npos || why.find("end of hex escape") != std::string::npos) {
    out += " (a text cut inside a character: a lone UTF-16 surrogate; send whole characters)";
  }
  return out;
}

}  // namespace korvane::platform
