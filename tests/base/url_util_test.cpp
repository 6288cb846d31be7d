#include "base/url_util.hpp"

#include <gtest/gtest.h>

#include "support/look_alike_hosts.hpp"

namespace korvane::url_util {
namespace {

TEST(UrlUtil, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("  \t\nabc \r\n"), "abc");
  EXPECT_EQ(trim_unicode_space("\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8"), "x y");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim_unicode_space("\xc3\xa9"), "\xc3\xa9");
  // The byte 0xFF occurs in no valid UTF-8, so it stands for broken input: the spaces around it go
  // and the byte itself stays.
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
  EXPECT_EQ(trim_unicode_space("   "), "");
}

TEST(UrlUtil, LoopbackHostsAndJoins) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://localhost:8080/x", true}, {"http://LocalHost", true},   {"http://127.4.5.6", true},
      {"http://[::1]:9/", true},         {"http://10.0.0.1", false},  {"http://0.0.0.0", false},
      {"http://localhost.example", false}, {"http://[::2]", false},   {"file:///tmp", false},
      // Shorthand and other-base IPv4 forms read as the URL Standard reads them.
      {"http://127.1/", true},           {"http://127.0.1:9/", true}, {"http://0x7f.1/", true},
      {"http://0177.0.0.1/", true},      {"http://2130706433/", true}, {"http://127.256/", true},
      {"http://128.1/", false},          {"http://127.0.0.256/", false},
      {"http://127.x/", false},          {"http://1.127.0.1/", false},
  };
  for (const auto& c : cases) {
    auto u = parse_absolute(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(is_loopback_host(*u), c.loopback) << c.url;
  }
  EXPECT_FALSE(parse_absolute("example"));
  EXPECT_FALSE(parse_absolute("127.0.0.1:8080"));
  EXPECT_EQ(scheme_lower(*parse_absolute("HTTPS://h")), "https");

  EXPECT_EQ(join("https://h", "/api/x"), "https://h/api/x");
  // Slashes at the end of the base collapse into one, and the next case adds the slash that the
  // path lacks.
  EXPECT_EQ(join("https://h//", "/api/x"), "https://h/api/x");
  EXPECT_EQ(join("https://h/base", "api"), "https://h/base/api");

  EXPECT_EQ(to_websocket("https://h:1/p?q=1"), "wss://h:1/p?q=1");
  EXPECT_EQ(to_websocket("HTTP://localhost:3000"), "ws://localhost:3000");
  EXPECT_EQ(to_websocket("wss://h"), "wss://h");
  // Schemes other than http, https and their WebSocket forms give no result, and neither does text
  // that is not an absolute URL.
  EXPECT_FALSE(to_websocket("ftp://h"));
  EXPECT_FALSE(to_websocket("nonsense"));
}

TEST(UrlUtil, HostIsTheWholeAuthorityUpToThePort) {
  struct Case {
    const char* url;
    const char* host;  // canonical; "" when the URL has no valid host
    const char* port;
    bool userinfo;
  } cases[] = {
      {"http://127.0.0.1.evil.example/", "127.0.0.1.evil.example", "", false},
      {"http://192.168.1.1.evil.example:81/x", "192.168.1.1.evil.example", "81", false},
      {"http://127.0.0.1@evil.example/", "evil.example", "", true},
      {"http://a:b@127.0.0.1:9?q#f", "127.0.0.1", "9", true},
      {"http://LocalHost:80", "localhost", "80", false},
      {"http://127.1/", "127.0.0.1", "", false},
      {"http://0x7f.0.0.1/", "127.0.0.1", "", false},
      {"http://0177.0.0.1/", "127.0.0.1", "", false},
      {"http://2130706433/", "127.0.0.1", "", false},
      {"http://[0:0::1]:4/", "[::1]", "4", false},
      {"korvane-app://localhost/index.html", "localhost", "", false},
      {"http://[::1].x/", "", "", false},
      {"http://[::1/", "", "", false},
      {"http://[zz]/", "", "", false},
      {"http://1.2.3.4.5/", "", "", false},
      {"http://256.0.0.1/", "", "", false},
      {"http://1.2.3.0x/", "1.2.3.0", "", false},
      {"http://h:8x/", "", "", false},
      {"http://127.0.0.1\\@evil.example/", "", "", false},
      {"http:127.0.0.1", "", "", false},
      {"http:///x", "", "", false},
      {"//127.0.0.1/", "", "", false},
  };
  for (const auto& c : cases) {
    auto h = url_host(c.url);
    if (std::string_view(c.host).empty()) {
      EXPECT_FALSE(h) << c.url << " -> " << (h ? h->host : "");
      continue;
    }
    ASSERT_TRUE(h) << c.url << ": " << h.error().message();
    EXPECT_EQ(h->host, c.host) << c.url;
    EXPECT_EQ(h->port, c.port) << c.url;
    EXPECT_EQ(h->userinfo, c.userinfo) << c.url;
  }
}

TEST(UrlUtil, LookAlikeHostsAreNotLoopback) {
  for (std::string_view url : test::kLookAlikeLoopbackUrls) {
    EXPECT_FALSE(is_loopback_url(url)) << url;
    // Some of these texts may not parse at all, which is an acceptable refusal; those that do
    // parse must also fail the check on the parsed form.
    if (auto u = parse_absolute(url)) {
      EXPECT_FALSE(is_loopback_host(*u)) << url;
    }
  }
  // Numeric forms that every client reads as 127.0.0.1 are loopback.
  for (std::string_view url : {"http://127.1:3000/", "http://0x7f.0.0.1/", "http://2130706433/", "ws://[0::1]/"}) {
    EXPECT_TRUE(is_loopback_url(url)) << url;
  }
}

// Deep links and server URLs with and without a fragment, as the URL
// Standard accepts them.
TEST(UrlUtil, FragmentsAreAccepted) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
    const char* query;     // nullptr: none
    const char* fragment;  // nullptr: none
  } cases[] = {
      {"korvane://auth/callback?code=A", "auth", "/callback", "code=A", nullptr},
      {"korvane://auth/callback?code=A#x", "auth", "/callback", "code=A", "x"},
      {"korvane://auth#", "auth", "", nullptr, ""},
      {"korvane://terminal?window=w1#top", "terminal", "", "window=w1", "top"},
      {"https://example.com/#x", "example.com", "/", nullptr, "x"},
      {"https://example.com", "example.com", "", nullptr, nullptr},
      {"http://127.1:3000/app#/settings", "127.1", "/app", nullptr, "/settings"},
  };
  for (const auto& c : cases) {
    auto u = parse_absolute(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    // parse_absolute keeps the host as written, so 127.1 stays 127.1 here, where url_host would
    // give 127.0.0.1.
    EXPECT_EQ(u->encoded_host(), c.host) << c.url;
    EXPECT_EQ(u->encoded_path(), c.path) << c.url;
    EXPECT_EQ(u->has_query(), c.query != nullptr) << c.url;
    if (c.query) {
      EXPECT_EQ(u->encoded_query(), c.query) << c.url;
    }
    EXPECT_EQ(u->has_fragment(), c.fragment != nullptr) << c.url;
    if (c.fragment) {
      EXPECT_EQ(u->encoded_fragment(), c.fragment) << c.url;
    }
  }
  // A fragment never reaches a request or a WebSocket address.
  EXPECT_EQ(join("https://example.com/#x", "/api/x"), "https://example.com/api/x");
  // The fragment has to be cut before the path is joined, because its own slash would otherwise
  // pass for part of the base path.
  EXPECT_EQ(join("https://example.com/base#x/y", "/api"), "https://example.com/base/api");
  EXPECT_EQ(to_websocket("https://example.com/p#x"), "wss://example.com/p");
  // Still refused: a relative reference, text with spaces.
  EXPECT_FALSE(parse_absolute("//example.com/#x"));
  EXPECT_FALSE(parse_absolute("https://exa mple.com/#x"));
}

}  // namespace
}  // namespace korvane::url_util
