/*
 * Checks who may use the application's shell and how. One group of functions judges a page by its
 * window, URL and frame, then a command by its name; another judges raw bridge message text before
 * and after parsing; a third decides where a link may lead. The access rules are built from the
 * service's web origin, while configured URLs go in separately with each call, so the same rules
 * can admit or refuse one page depending on that list. The tests share no changing state and can
 * run in any order. The last one looks at the default shell context and its embedded assets.
 */
#include "platform/page_access.hpp"

#include <gtest/gtest.h>

#include "platform/shell_config.hpp"
#include "support/look_alike_hosts.hpp"
#include "platform/web_assets.hpp"

namespace korvane::platform {
namespace {

// One row of the table: the first three fields make up the request, `configured` is handed over
// beside the rules, and `admitted` is the expected outcome.
struct Case {
  const char* window;
  const char* url;
  bool top_frame;
  std::vector<std::string> configured;
  bool admitted;
};

TEST(PageAccess, AdmitsOnlyTheListedPages) {
  const AccessRules rules = default_access_rules("https://korvane.app");
  const std::vector<Case> cases = {
      // built-in pages, in every listed window
      {"main", "korvane-app://localhost/index.html", true, {}, true},
      {"supervisor", "korvane-app://localhost/supervisor/index.html", true, {}, true},
      {"terminal", "korvane-app://localhost/terminal/index.html?x=1", true, {}, true},
      {"main", "korvane-app://elsewhere/index.html", true, {}, false},
      // the service's web origin, over https only
      {"main", "https://korvane.app", true, {}, true},
      {"main", "https://korvane.app/dashboard/", true, {}, true},
      {"main", "https://KORVANE.app:443/dashboard/?a=b#c", true, {}, true},
      {"main", "http://korvane.app/dashboard/", true, {}, false},
      {"main", "https://korvane.app:8443/", true, {}, false},
      {"main", "https://korvane.app.evil.example/", true, {}, false},
      {"main", "https://evil.example/dashboard/", true, {}, false},
      // loopback, any port
      {"main", "http://localhost:5173/", true, {}, true},
      {"main", "http://localhost/", true, {}, true},
      {"main", "http://127.0.0.1:8080/dashboard/index.html", true, {}, true},
      {"main", "http://[::1]:3000/", true, {}, true},
      {"main", "http://127.0.0.2:8080/", true, {}, false},
      {"main", "http://localhost.evil.example:5173/", true, {}, false},
      {"main", "http://user@localhost:5173/", true, {}, false},
      {"main", "https://localhost:5173/", true, {}, false},
      // private addresses only as the origin of a configured URL
      {"main", "http://192.168.1.20:3000/", true, {}, false},
      {"main", "http://192.168.1.20:3000/dashboard/", true, {"http://192.168.1.20:3000/dashboard/"}, true},
      {"main", "http://192.168.1.20:3001/", true, {"http://192.168.1.20:3000/dashboard/"}, false},
      {"main", "http://192.168.1.21:3000/", true, {"http://192.168.1.20:3000/"}, false},
      {"main", "http://10.0.0.7/", true, {"https://korvane.app", "http://10.0.0.7:80/"}, true},
      {"main", "http://172.16.4.2:8000/", true, {"http://172.16.4.2:8000"}, true},
      {"main", "http://172.217.16.4:8000/", true, {"http://172.217.16.4:8000"}, false},
      {"main", "http://172.217.16.4/", true, {}, false},
      {"main", "http://example.test:8000/", true, {"http://example.test:8000"}, false},
      // windows and frames
      {"other", "korvane-app://localhost/index.html", true, {}, false},
      {"main", "korvane-app://localhost/index.html", false, {}, false},
      {"main", "not a url", true, {}, false},
      {"main", "", true, {}, false},
  };
  for (const auto& c : cases) {
    auto r = check_page(rules, c.configured, PageRequest{c.window, c.url, c.top_frame});
    // Only the outcome is compared, not the error text. EXPECT lets the remaining rows run after a
    // mismatch, and the printed window, URL and frame flag tell apart rows that differ in one of
    // them.
    EXPECT_EQ(r.has_value(), c.admitted) << c.window << " " << c.url << " top=" << c.top_frame;
  }
}

// A command needs both an admitted page and an entry in the table. Each half is tested with the
// other one satisfied, so a refusal has a single possible cause.
TEST(PageAccess, ShellCommandsFollowTheTable) {
  const AccessRules rules = default_access_rules("https://korvane.app");
  // The exact size is pinned, so adding or removing a shell command has to be matched here.
  EXPECT_EQ(rules.shell_commands.size(), 111u);
  const PageRequest builtin{"main", "korvane-app://localhost/index.html", true};
  const PageRequest lan{"main", "http://192.168.1.20:3000/", true};
  // The path differs from the one in `lan` on purpose: scheme, host and port have to agree, the
  // path does not.
  const std::vector<std::string> lan_config = {"http://192.168.1.20:3000/dashboard/"};

  for (const char* allowed : {"window.show", "window.set_focus", "notification.notify",
                              "event.listen", "opener.open_url", "dialog.open", "path.join"}) {
    EXPECT_TRUE(check_shell_command(rules, {}, builtin, allowed)) << allowed;
    EXPECT_TRUE(check_shell_command(rules, lan_config, lan, allowed)) << allowed;
  }
  for (const char* refused : {"window.set_position", "window.create", "window.set_size",
                              "dialog.save", "shell.execute", "updater.check"}) {
    // Without this a misspelt name would also be refused and the loop would prove nothing about
    // the table.
    ASSERT_TRUE(is_known_shell_command(refused)) << refused;
    auto r = check_shell_command(rules, {}, builtin, refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message(), fmt::format("shell command `{}` is not allowed", refused));
  }
  EXPECT_FALSE(is_known_shell_command("window.fly"));

  // `window.show` is allowed for admitted pages, as shown above, so the refusal comes from the
  // page and the message names the URL.
  auto foreign = check_shell_command(rules, {}, PageRequest{"main", "https://evil.example/", true},
                                     "window.show");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "page `https://evil.example/` may not use the shell");
  // The same page and command passed above with `lan_config`; with an empty list the page is no
  // longer admitted.
  EXPECT_FALSE(check_shell_command(rules, {}, lan, "window.show"));
}

TEST(PageAccess, LookAlikeHostsAreRefused) {
  const AccessRules rules = default_access_rules("https://korvane.app");
  const std::vector<std::string> lan = {"http://192.168.1.1/dashboard/"};
  // The genuine address has to pass first, otherwise the refusals below could come from a list
  // that matches nothing.
  ASSERT_TRUE(check_page(rules, lan, PageRequest{"main", "http://192.168.1.1/dashboard/", true}));
  for (std::string_view url : test::kLookAlikePrivateUrls) {
    EXPECT_FALSE(check_page(rules, lan, PageRequest{"main", url, true})) << url;
    auto origin = url_origin(url);
    // Either outcome is fine here: no origin at all, which becomes the empty string, or an origin
    // other than the configured one.
    EXPECT_NE(origin.value_or(""), "http://192.168.1.1") << url;
  }
  for (std::string_view url : test::kLookAlikeLoopbackUrls) {
    EXPECT_FALSE(check_page(rules, lan, PageRequest{"main", url, true})) << url;
  }
  // Where the general URL parser and the whole-authority host disagree there
  // is no origin at all, so nothing can match one.
  EXPECT_FALSE(url_origin("http://192.168.1.1.evil.example/steal"));
  EXPECT_FALSE(url_origin("http://127.0.0.1.evil.example:8080/"));
  EXPECT_FALSE(check_page(rules, {}, PageRequest{"main", "https://korvane.app.evil.example/", true}));
  // What stands before the @ is user information, so the host of this URL is evil.example.
  EXPECT_FALSE(check_page(rules, {}, PageRequest{"main", "https://korvane.app@evil.example/", true}));
}

TEST(PageAccess, BridgeMessageIsCheckedBeforeParsing) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string good = R"({"token":")" + token + R"(","cmd":"x","args":{}})";
  EXPECT_TRUE(check_bridge_message(good, token));
  // Short messages are parsed for a precise error; the parse checks the token.
  EXPECT_TRUE(check_bridge_message("{not json", token));
  EXPECT_TRUE(check_bridge_message(R"({"cmd":"x","token":"guess"})", token));
  // Long ones must carry the token first.
  const std::string padding(kBridgeMessageProbeBytes, ' ');
  // In turn: the right token but not as the first key, a wrong token, the token with one character
  // too many, the token cut to 31 of its 32 characters, and an array with no key at all. The third
  // shows that a matching beginning is not enough.
  for (const std::string& bad : {R"({"cmd":"x","token":")" + token + R"(","args":")" + padding + R"("})",
                                 R"({"token":"guess","cmd":"x","args":")" + padding + R"("})",
                                 R"({"token":")" + token + R"(0","cmd":"x","args":")" + padding + R"("})",
                                 R"({"token":")" + token.substr(0, 31) + R"(","args":")" + padding + R"("})",
                                 "[" + padding + "0]"}) {
    auto r = check_bridge_message(bad, token);
    ASSERT_FALSE(r) << bad.substr(0, 80);
    EXPECT_EQ(r.error().message(), "bridge message refused: it does not come from the top frame of the page");
  }
  // Just as padded as the refused ones, so length alone is no reason to refuse.
  EXPECT_TRUE(check_bridge_message(R"({"token":")" + token + R"(","args":")" + padding + R"("})", token));
  // With no token to expect, even the message accepted at the start is refused.
  EXPECT_FALSE(check_bridge_message(good, ""));
  // The last argument lowers the size limit to 100; a correct token in first place does not lift
  // it.
  auto huge = check_bridge_message(R"({"token":")" + token + R"(","args":")" + padding + R"("})", token, 100);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("more than the 100 a message may have"), std::string::npos);
}

// A request that does not read names the key it broke in, and a text cut
// inside a character (half of an emoji) is told as such.
TEST(PageAccess, AMalformedBridgeMessageNamesItsKey) {
  // In a raw string the escape stays as six characters of JSON text: a high surrogate with no low
  // one after it.
  const std::string text = R"({"token":"t","cmd":"x","args":{"config":{"name":"cut \ud83d"}}})";
  json::TextReader r(text);
  json::Value v;
  ASSERT_FALSE(json::decode(r, v) && r.finish());
  // The offset where reading stopped is what leads to the key: the path is worked out from the
  // text and this position, since the error itself does not name it.
  const std::size_t at = r.offset();
  const std::string shown = malformed_bridge_text(text, at, r.final_error());
  // `rfind` with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(shown.rfind("malformed bridge message: `args.config.name`: unexpected end of hex escape", 0), 0u) << shown;
  EXPECT_NE(shown.find("a lone UTF-16 surrogate"), std::string::npos) << shown;
  // The text ends right after the bracket, so the break is in the element due next, number 0.
  EXPECT_EQ(malformed_bridge_text("[", 1, Error("EOF while parsing a list at line 1 column 1")),
            "malformed bridge message: `[0]`: EOF while parsing a list at line 1 column 1");
}

TEST(PageAccess, UrlHelpers) {
  EXPECT_EQ(embedded_page_url("index.html"), "korvane-app://localhost/index.html");
  EXPECT_EQ(embedded_page_url("/supervisor/index.html"), "korvane-app://localhost/supervisor/index.html");
  EXPECT_EQ(embedded_page_path("korvane-app://localhost/static/boot.js?v=1"), "static/boot.js");
  EXPECT_FALSE(embedded_page_path("https://localhost/static/boot.js"));
  // The host is lower-cased and 443 dropped as the default port of https; a port such as 8080
  // below is kept.
  EXPECT_EQ(url_origin("https://Korvane.app:443/dashboard/"), "https://korvane.app");
  EXPECT_EQ(url_origin("http://192.168.0.3:8080/x"), "http://192.168.0.3:8080");
  // Built-in pages have no origin in this sense, so they cannot match a configured one.
  EXPECT_FALSE(url_origin("korvane-app://localhost/index.html"));
  // Includes both ends of the 172.16 to 172.31 range; the next list starts one step outside it.
  for (const char* priv : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.1"}) {
    EXPECT_TRUE(is_private_ipv4(priv)) << priv;
  }
  // After the neighbouring and public addresses come malformed ones: three parts, five parts, a
  // part above 255, a trailing letter and a name.
  for (const char* pub : {"172.15.0.1", "172.32.0.1", "192.169.0.1", "8.8.8.8", "10.1.2",
                          "10.1.2.3.4", "10.1.2.256", "192.168.1.1x", "localhost"}) {
    EXPECT_FALSE(is_private_ipv4(pub)) << pub;
  }
}

// A window's top frame shows the built-in pages and the origins it was
// given; links elsewhere go to the browser, other schemes nowhere.
TEST(PageAccess, NavigationStaysWithTheGivenOrigins) {
  const std::vector<std::string> given = {"https://app.example.com/dashboard?x=1", "http://127.0.0.1:5173/"};
  // Stricter on loopback than the page check: port 5173 was given, so 8080 is refused here.
  // Scheme, host and port must all match, and a user name before the host is refused even when the
  // host is right.
  const std::pair<const char*, bool> cases[] = {
      {"korvane-app://localhost/index.html", true},
      {"about:blank", true},
      {"https://app.example.com/other/page#f", true},
      {"https://app.example.com:443/", true},
      {"http://127.0.0.1:5173/x", true},
      {"http://127.0.0.1:8080/", false},
      {"http://app.example.com/", false},
      {"https://app.example.com.evil.test/", false},
      {"https://evil.test/", false},
      {"https://user@app.example.com/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(navigation_allowed(given, url), allowed) << url;
  EXPECT_FALSE(navigation_allowed({}, "https://app.example.com/"));
  EXPECT_TRUE(opens_outside("https://evil.test/"));
  EXPECT_TRUE(opens_outside("mailto:someone@example.com"));
  // Navigation refuses these two as well, so such a link opens neither in the window nor outside.
  EXPECT_FALSE(opens_outside("file:///etc/passwd"));
  EXPECT_FALSE(opens_outside("javascript:alert(1)"));
}

TEST(ShellConfig, ContextDeclaresTheMainWindowAndTheBundle) {
  auto context = default_shell_context(embedded_asset);
  EXPECT_EQ(context.product_name, "tamrel-agent");
  EXPECT_EQ(context.version, "0.1.5");
  // Stops the test here if the count is off, since the lines below index the first window.
  ASSERT_EQ(context.windows.size(), 1u);
  EXPECT_EQ(context.windows[0].label, "main");
  EXPECT_EQ(context.windows[0].page, WindowPage::embedded("index.html"));
  EXPECT_EQ(context.windows[0].title, "tamrel-agent");
  EXPECT_EQ(context.tray_id, "main-tray");
  EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"korvane"});

  auto index = context.assets("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->bytes.find("/static/boot.js"), std::string::npos);
  // This policy keeps browsers from running inline scripts, so the page has to load its code from
  // a file of its own origin. The next check looks for a script tag without attributes; one with a
  // source does not match.
  EXPECT_NE(index->bytes.find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(index->bytes.find("<script>"), std::string::npos) << "no inline script";
  // Asked for with a leading slash, whereas `index.html` above had none; the lookup takes both
  // forms.
  auto script = context.assets("/static/boot.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_NE(script->bytes.find("__KORVANE__"), std::string::npos);
  EXPECT_FALSE(context.assets("missing.html"));
}

}  // namespace
}  // namespace korvane::platform
