#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace korvane::logging {
namespace {

TEST(LoggingTest, LevelFromTheFilterVariable) {
  struct Case {
    const char* value;
    spdlog::level::level_enum level;
  };
  const Case cases[] = {
      {nullptr, spdlog::level::info},   {"", spdlog::level::info},
      {"debug", spdlog::level::debug},  {" TRACE ", spdlog::level::trace},
      {"Warn", spdlog::level::warn},    {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},    {"off", spdlog::level::off},
      {"verbose", spdlog::level::info}, {"debug,foo=bar", spdlog::level::info},
      {"3", spdlog::level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(level_from_env(c.value), c.level) << (c.value ? c.value : "(absent)");
  }
}

TEST(LoggingTest, LinesCarryTargetMessageAndKeyValueFields) {
  EXPECT_EQ(format_line("korvane_lib::deep_link", "ignoring unknown deep-link route",
                        {{"route", "x/y"}, {"count", 3}, {"ok", true}}),
            "korvane_lib::deep_link: ignoring unknown deep-link route route=x/y count=3 ok=true");
  // Values that would break the key=value form are quoted and escaped.
  EXPECT_EQ(format_value("two words"), "\"two words\"");
  EXPECT_EQ(format_value(""), "\"\"");
  EXPECT_EQ(format_value("a=b"), "\"a=b\"");
  EXPECT_EQ(format_value("line\nnext\x01\"q\""), "\"line\\nnext\\u{1}\\\"q\\\"\"");

  testing::LogCapture capture;
  install();
  install();  // a second install is ignored
  warn("korvane_lib", "failed to load config; using defaults", {{"error", "parsing config file"}});
  EXPECT_EQ(capture.matching("failed to load config"),
            std::vector<std::string>{
                "warning korvane_lib: failed to load config; using defaults error=\"parsing config file\""});
}

// Threads that are never joined go on logging while the process exits and
// its statics are destroyed; the exit must still be clean.
TEST(LoggingTest, AThreadStillLoggingWhileTheProcessExitsDoesNotCrashIt) {
  for (int round = 0; round < 10; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      static std::atomic<bool> logged{false};
      std::thread([] {
        for (;;) {
          info("korvane_lib", "still working", {{"round", 1}});
          logged.store(true);
        }
      }).detach();
      while (!logged.load()) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit code");
  }
}

TEST(LoggingTest, OutsideTextIsCutOnACharacterBoundary) {
  EXPECT_EQ(outside("short"), "short");
  std::string long_text(250, 'a');
  EXPECT_EQ(outside(long_text), std::string(200, 'a') + "\xE2\x80\xA6");
  std::string accents = std::string(199, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(outside(accents), std::string(199, 'a') + "\xE2\x80\xA6");
}

TEST(LoggingTest, DeepLinkQueryValuesAreRedacted) {
  const std::pair<std::string, std::string> cases[] = {
      {"korvane://auth/callback?setup_code=SECRET1&state=x",
       "korvane://auth/callback?setup_code=<redacted>&state=<redacted>"},
      {"KORVANE://auth?code=S2#frag", "KORVANE://auth?code=<redacted>#frag"},
      {"korvane:auth?S3", "korvane:auth?<redacted>"},
      {"korvane://terminal?windowId=w1", "korvane://terminal?windowId=<redacted>"},
      {"korvane://terminal", "korvane://terminal"},
      {"https://example.com/?code=keep", "https://example.com/?code=keep"},
      {"--flag=value", "--flag=value"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_deep_link(in), out);
  EXPECT_EQ(format_argv({"/usr/bin/korvane", "korvane://auth/callback?code=SECRET", "a b"}),
            "[\"/usr/bin/korvane\", \"korvane://auth/callback?code=<redacted>\", \"a b\"]");
}

}  // namespace
}  // namespace korvane::logging
