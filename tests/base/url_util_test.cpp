#include "base/url_util.hpp"

#include <gtest/gtest.h>

namespace korvane::url_util {
namespace {

TEST(UrlUtil, TrimUnicodeSpace) {
  EXPECT_EQ(trim_unicode_space("  \t\nabc \r\n"), "abc");
  EXPECT_EQ(trim_unicode_space("\xc2\xa0\xe3\x80\x80x y\xe2\x80\xa8"), "x y");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim_unicode_space("\xc3\xa9"), "\xc3\xa9");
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
  EXPECT_EQ(join("https://h//", "/api/x"), "https://h/api/x");
  EXPECT_EQ(join("https://h/base", "api"), "https://h/base/api");

  EXPECT_EQ(to_websocket("https://h:1/p?q=1"), "wss://h:1/p?q=1");
  EXPECT_EQ(to_websocket("HTTP://localhost:3000"), "ws://localhost:3000");
  EXPECT_EQ(to_websocket("wss://h"), "wss://h");
  EXPECT_FALSE(to_websocket("ftp://h"));
  EXPECT_FALSE(to_websocket("nonsense"));
}

}  // namespace
}  // namespace korvane::url_util
