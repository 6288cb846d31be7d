/*
 * Exercises loading, saving and checking of the application settings. The fixture points HOME at a
 * fresh folder for each test, so config.json under .korvane is the state that save_sync and
 * load_sync share, and tests write it by hand to provoke parse errors and file-system failures.
 * Values come from the file first, then from the defaults or the timeout variable, while the
 * daemon id is taken from the machine. The ServerUrl tests need no folder: they check which
 * addresses may receive credentials, a question on which a load does not fail.
 */
#include "core/config.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/device_id.hpp"
#include "base/fsutil.hpp"
#include "support/look_alike_hosts.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-config-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, so it has to be a writable array. If it fails,
    // this assertion also makes the test body be skipped, so no test loads or saves in the real
    // home.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // HOME must be set before any AppConfig call. The timeout variable is cleared because one
    // inherited from the caller's shell would replace the 1800 seconds the tests expect.
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv(kTaskTimeoutEnv);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path dir() const { return home_ / ".korvane"; }
  fs::path file() const { return dir() / "config.json"; }
  void write_file(const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read_back() const { return *fsutil::read_file(file()); }

  fs::path home_;
};

TEST_F(ConfigTest, NoFileGivesDefaultsAndWritesNothing) {
  auto c = AppConfig::load_sync();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(c->server_url, "https://korvane.app");
  EXPECT_EQ(c->frontend_url, "https://korvane.app/dashboard/");
  EXPECT_EQ(c->daemon_id, device_id::device_unique_id());
  EXPECT_EQ(c->poll_interval_secs, 3u);
  EXPECT_EQ(c->heartbeat_interval_secs, 15u);
  EXPECT_EQ(c->max_concurrent_tasks, 4u);
  EXPECT_FALSE(c->auto_launch_on_boot);
  EXPECT_TRUE(c->auto_start_daemon);
  EXPECT_EQ(c->task_timeout_secs, 1800u);
  EXPECT_EQ(c->proxy_mode, ProxyMode::none);
  EXPECT_EQ(*c, AppConfig::defaults());
  // Has to come before write_file, which creates the folder itself.
  EXPECT_FALSE(fs::exists(dir()));

  // An empty object reads as the defaults too.
  write_file("{}");
  EXPECT_EQ(*AppConfig::load_sync(), AppConfig::defaults());
}

TEST_F(ConfigTest, SaveThenLoadRoundTripsWithPrivateModes) {
  AppConfig c = AppConfig::defaults();
  c.server_url = "http://localhost:8080";
  c.poll_interval_secs = 0;
  c.runtime_consumption_limits["claude"] = {true, 500};
  c.max_concurrent_sessions_per_kind["codex"] = 2;
  c.proxy_mode = ProxyMode::custom;
  c.proxy_url = "http://user:pw@proxy:3128";
  c.default_ide = "vscode";
  ASSERT_TRUE(AppConfig::save_sync(c));

  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode. Only the owner may get in, as the file can hold
  // a proxy password like the one saved above.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = AppConfig::load_sync();
  ASSERT_TRUE(back) << back.error().chain();
  // Holds because defaults() carries this machine's daemon id; with any other id the load would
  // put the machine's own back and the two would differ.
  EXPECT_EQ(*back, c);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, FileLayoutIsPrettyInFieldOrder) {
  AppConfig c = AppConfig::defaults();
  c.daemon_id = "d";
  c.runtime_consumption_limits["claude"] = {true, 7};
  c.max_concurrent_sessions_per_kind["codex"] = 3;
  ASSERT_TRUE(AppConfig::save_sync(c));
  // Unset optional values are written as null instead of being left out, and the text ends at the
  // closing brace with no line feed.
  EXPECT_EQ(read_back(),
            "{\n"
            "  \"server_url\": \"https://korvane.app\",\n"
            "  \"frontend_url\": \"https://korvane.app/dashboard/\",\n"
            "  \"daemon_id\": \"d\",\n"
            "  \"poll_interval_secs\": 3,\n"
            "  \"heartbeat_interval_secs\": 15,\n"
            "  \"max_concurrent_tasks\": 4,\n"
            "  \"auto_launch_on_boot\": false,\n"
            "  \"auto_start_daemon\": true,\n"
            "  \"runtime_consumption_limits\": {\n"
            "    \"claude\": {\n"
            "      \"enabled\": true,\n"
            "      \"max_units_per_5h\": 7\n"
            "    }\n"
            "  },\n"
            "  \"task_timeout_secs\": 1800,\n"
            "  \"max_concurrent_sessions_per_kind\": {\n"
            "    \"codex\": 3\n"
            "  },\n"
            "  \"proxy_mode\": \"none\",\n"
            "  \"proxy_url\": null,\n"
            "  \"default_ide\": null\n"
            "}");
}

TEST_F(ConfigTest, StoredDaemonIdIsReplacedButFileLeftAlone) {
  const std::string text = R"({"daemon_id": "old-id", "unknown_key": [1, 2], "poll_interval_secs": 9})";
  write_file(text);
  auto c = AppConfig::load_sync();
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(c->daemon_id, device_id::device_unique_id());
  EXPECT_EQ(c->poll_interval_secs, 9u);
  EXPECT_EQ(read_back(), text);
  // The next save writes this machine's id and drops the unknown key.
  ASSERT_TRUE(AppConfig::save_sync(*c));
  EXPECT_EQ(read_back().find("unknown_key"), std::string::npos);
  EXPECT_NE(read_back().find(device_id::device_unique_id()), std::string::npos);
}

TEST_F(ConfigTest, ReadingRules) {
  // Parses text without touching the disk. A key repeated inside a map is allowed and the last
  // value wins, so a ends as 4294967295, the largest 32-bit unsigned number. Fields of a limit may
  // come in any order, and its unknown key extra is passed over.
  auto ok = AppConfig::parse_file_text(
      R"({"proxy_url": null, "proxy_mode": "system", "max_concurrent_sessions_per_kind": {"a": 1, "a": 4294967295},)"
      R"( "runtime_consumption_limits": {"k": {"max_units_per_5h": 5, "enabled": false, "extra": 1}}})");
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->proxy_url, std::nullopt);
  EXPECT_EQ(ok->proxy_mode, ProxyMode::system);
  EXPECT_EQ(ok->max_concurrent_sessions_per_kind.at("a"), 4294967295u);
  EXPECT_EQ(ok->runtime_consumption_limits.at("k"), (RuntimeConsumptionLimit{false, 5}));
}

// Reading is strict where a value is present but wrong. An absent top-level field takes its
// default, yet a limit entry without max_units_per_5h fails; repeated fields fail, unlike repeated
// map keys; variant names are case-sensitive; 4294967296 is one past the 32-bit range; and an
// empty file is an error although {} is not.
TEST_F(ConfigTest, BadFilesFailWithParsingContext) {
  struct Case {
    std::string text;
    std::string cause;  // substring of the inner message
  } cases[] = {
      {R"({"poll_interval_secs": 1, "poll_interval_secs": 2})", "duplicate field `poll_interval_secs`"},
      {R"({"proxy_mode": "System"})", "unknown variant `System`, expected one of `none`, `system`, `custom`"},
      {R"({"poll_interval_secs": null})", "null"},
      {R"({"poll_interval_secs": 1.5})", "1.5"},
      {R"({"max_concurrent_tasks": -1})", "-1"},
      {R"({"max_concurrent_sessions_per_kind": {"a": 4294967296}})", "4294967296"},
      {R"({"runtime_consumption_limits": {"k": {"enabled": true}}})", "missing field `max_units_per_5h`"},
      {R"({"runtime_consumption_limits": {"k": {"enabled": true, "enabled": true, "max_units_per_5h": 1}}})",
       "duplicate field `enabled`"},
      {R"({"server_url": null})", "null"},
      {R"({"auto_start_daemon": "yes"})", "yes"},
      {"", "EOF"},
      {"{} x", "trailing characters"},
      {"[]", "a map"},
  };
  for (const auto& c : cases) {
    write_file(c.text);
    auto r = AppConfig::load_sync();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "parsing config file") << c.text;
    EXPECT_NE(r.error().chain().find(c.cause), std::string::npos) << c.text << " -> " << r.error().chain();
    EXPECT_EQ(read_back(), c.text);  // nothing repaired
  }
}

TEST_F(ConfigTest, CorruptFileIsMovedAsideBeforeSave) {
  write_file(R"({"proxy_mode": "System", "proxy_url": "keep-me"})");
  ASSERT_FALSE(AppConfig::load_sync());
  // A load leaves a broken file where it is, so the renaming is done by this save. Without it the
  // user's old settings, here proxy_url, would be overwritten.
  ASSERT_TRUE(AppConfig::save_sync(AppConfig::defaults()));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir())) {
    if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*fsutil::read_file(aside[0]), R"({"proxy_mode": "System", "proxy_url": "keep-me"})");
  EXPECT_TRUE(AppConfig::load_sync());
  // A good file is replaced in place with nothing moved aside.
  ASSERT_TRUE(AppConfig::save_sync(AppConfig::defaults()));
  // The two entries are config.json and the copy set aside by the first save; a second copy would
  // make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
}

TEST_F(ConfigTest, FileSystemFailures) {
  // config.json is a folder: the read fails, and so does the write.
  fs::create_directories(file());
  auto r = AppConfig::load_sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading config file");
  auto w = AppConfig::save_sync(AppConfig::defaults());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing config file");
  fs::remove_all(dir());

  // .korvane is a regular file: the folder cannot be created.
  std::ofstream(dir()) << "x";
  w = AppConfig::save_sync(AppConfig::defaults());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "creating config dir");
  // Load treats the missing file as absent.
  EXPECT_TRUE(AppConfig::load_sync());
}

TEST_F(ConfigTest, NoHomeDirectory) {
  // HOME empty falls back to the user database; this process's user has a home.
  ::setenv("HOME", "", 1);
  auto d = AppConfig::config_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->filename(), ".korvane");
  EXPECT_NE(d->parent_path(), fs::path(""));
  // The message itself, as load and save give it when no home is found, is
  // checked through a user without a database entry in a child process.
  if (::getuid() == 0) {
    // Giving up root cannot be undone within a process, so a child does it. The child inherits the
    // empty HOME set above, which leaves the user database as the only other source.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // An unused uid: getpwuid finds nothing.
      if (::setuid(54321) != 0) ::_exit(3);
      auto l = AppConfig::load_sync();
      auto s = AppConfig::save_sync(AppConfig::defaults());
      // Both calls must fail with the same message. The verdict travels as the exit status: 0 for
      // good, 1 for a wrong result, 3 when setuid was refused. _exit ends the child without
      // running the test program's own exit handlers.
      bool good = !l && l.error().message() == "unable to resolve $HOME for config dir" && !s &&
                  s.error().message() == "unable to resolve $HOME for config dir";
      ::_exit(good ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(ConfigTest, TaskTimeoutVariable) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  } cases[] = {
      {"600", 600},   {"+600", 600},  {" 600", 1800}, {"600 ", 1800}, {"-1", 1800},
      {"", 1800},     {"abc", 1800},  {"+", 1800},    {"++1", 1800},  {"0", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 1800},
      {"99999999999999999999999", 1800},
  };
  // Accepted are digits with at most one leading plus. Blanks, a minus sign or no digits give the
  // default of 1800. 18446744073709551615 is the largest 64-bit unsigned value; one more also
  // gives 1800 and neither wraps nor sticks at the maximum. Zero is kept as 0.
  for (const auto& c : cases) EXPECT_EQ(task_timeout_from_env(c.value), c.expected) << c.value;
  EXPECT_EQ(task_timeout_from_env(nullptr), 1800u);

  ::setenv(kTaskTimeoutEnv, "+600", 1);
  EXPECT_EQ(AppConfig::load_sync()->task_timeout_secs, 600u);
  // A value in the file wins over the variable.
  write_file(R"({"task_timeout_secs": 42})");
  EXPECT_EQ(AppConfig::load_sync()->task_timeout_secs, 42u);
}

TEST(ServerUrl, TlsCheckTable) {
  const std::string plain =
      "': use https:// for remote hosts (http:// is allowed only for localhost)";
  struct Case {
    std::string url;
    std::string verdict;  // "" accepted, "plain", "invalid", "scheme"
  } cases[] = {
      {"http://localhost", ""},          {"http://LOCALHOST:3000/", ""}, {"ws://LocalHost:9", ""},
      {"http://127.0.0.1:8080", ""},     {"http://127.200.3.4", ""},     {"ws://[::1]:4000/x", ""},
      {"  http://localhost:1  ", ""},    {"https://example.com", ""},    {"wss://10.0.0.5", ""},
      {"HTTPS://Example.com/a", ""},     {"http://192.168.1.10", "plain"}, {"http://10.0.0.1:80", "plain"},
      {"ws://0.0.0.0", "plain"},         {"http://example.com", "plain"}, {"http://localhost.evil.com", "plain"},
      {"http://[::2]", "plain"},         {"http:localhost", "plain"},    {"example", "invalid"},
      {"127.0.0.1:8080", "invalid"},     {"", "invalid"},                {"localhost:8080", "scheme"},
      {"ftp://files.example.com", "scheme"},
      // Fragments, as the URL Standard accepts them; shorthand loopback.
      {"https://example.com/#x", ""},    {"http://127.1/", ""},          {"http://127.1:3000/#/a", ""},
      {"http://example.com/#x", "plain"}, {"https://exa mple.com/#x", "invalid"},
  };
  for (const auto& c : cases) {
    auto r = validate_server_url_tls(c.url);
    if (c.verdict.empty()) {
      EXPECT_EQ(r, std::nullopt) << c.url << " -> " << r.value_or("");
      // The two functions have to agree on each row: what one accepts without a message is what
      // the other lets credentials go to.
      EXPECT_EQ(url_may_receive_credentials(c.url), true) << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url;
    EXPECT_FALSE(url_may_receive_credentials(c.url)) << c.url;
    if (c.verdict == "plain") {
      EXPECT_EQ(*r, "refusing plaintext server URL '" + c.url + plain);
    } else if (c.verdict == "invalid") {
      EXPECT_EQ(r->rfind("invalid server URL '" + c.url + "': ", 0), 0u) << *r;
    } else {
      EXPECT_NE(r->find("unsupported server URL scheme"), std::string::npos) << *r;
    }
  }
}

TEST(ServerUrl, LookAlikeHostsAreRemote) {
  // Text that begins like a loopback address but names another host: the
  // setup code and bearer token must never go there over plain http.
  for (std::string_view url : test::kLookAlikeLoopbackUrls) {
    EXPECT_FALSE(url_may_receive_credentials(url)) << url;
    auto r = validate_server_url_tls(url);
    ASSERT_TRUE(r) << url;
    // Either refusal will do: a text may fail to parse as a URL or parse to a remote host.
    EXPECT_TRUE(r->rfind("refusing plaintext server URL '", 0) == 0 || r->rfind("invalid server URL '", 0) == 0)
        << url << " -> " << *r;
  }
}

TEST_F(ConfigTest, RefusedUrlOnlyWarnsAtLoad) {
  write_file(R"({"server_url": " http://192.168.1.10 "})");
  auto c = AppConfig::load_sync();
  ASSERT_TRUE(c);
  // The blanks are kept in the stored value; the checks put up with them, as the padded localhost
  // row in the table shows.
  EXPECT_EQ(c->server_url, " http://192.168.1.10 ");
  // A successful load says nothing about the address being allowed, so credentials depend on this
  // separate check.
  EXPECT_FALSE(url_may_receive_credentials(c->server_url));
}

TEST_F(ConfigTest, AwaitableForms) {
  boost::asio::io_context io;
  AppConfig c = AppConfig::defaults();
  c.default_ide = "zed";
  auto saved = boost::asio::co_spawn(io, AppConfig::save(c), boost::asio::use_future);
  io.run();
  ASSERT_TRUE(saved.get());
  // After run has drained its work the context counts as stopped. Without restart the second run
  // would return at once, and loaded.get() would wait for ever.
  io.restart();
  auto loaded = boost::asio::co_spawn(io, AppConfig::load_from(file()), boost::asio::use_future);
  io.run();
  auto r = loaded.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->default_ide, "zed");
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// A text that is no URL is told in the terms of the one who typed it, and a
// long one is not echoed whole.
TEST(ServerUrl, AnUnreadableUrlSaysWhatToChange) {
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {"", "the address is empty"},
      {"NaN", "it does not begin with a scheme such as https:// (write it as https://host)"},
      {"https://exa mple.com", "it holds a space or a control character, which an address cannot hold"},
      {"https://[::1", "it is not a valid address (check the host name, the port and any characters that need escaping)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_server_url_tls(c.url), "invalid server URL '" + c.url + "': " + c.reason);
  }
  // 10 << 20 is 10485760 characters, so a message under 500 shows that the echoed address is cut.
  const auto long_one = validate_server_url_tls(std::string(10 << 20, 'x'));
  ASSERT_TRUE(long_one);
  EXPECT_LT(long_one->size(), 500u);
}

}  // namespace
}  // namespace korvane
