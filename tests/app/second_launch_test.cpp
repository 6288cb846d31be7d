// A second process of the real executable hands its argv to the running
// instance and exits; the running one treats its korvane: URLs as deep links.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/lib.hpp"
#include "platform/headless.hpp"
#include "base/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(SecondLaunch, ASecondProcessLeavesOneInstanceWhichOpensTheTerminalAndSendsTheFocus) {
  // Before any thread logs: the capture adds its sink to the logger.
  testing::LogCapture logs;
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto runtime = home.path() / "xdg-runtime";
  platform::HeadlessOptions opts;
  opts.handle_signals = false;
  opts.instance_socket = runtime / "korvane" / "instance.sock";
  platform::HeadlessApplication app(make_builder(default_setup_steps()), build_context(), opts);
  auto shell = app.headless();
  int code = -1;
  std::thread loop([&] { code = app.run(on_run_event); });
  shell->sync();

  process::Command cmd;
  cmd.program = KORVANE_BINARY_DIR "/korvane";
  cmd.args = {"korvane://terminal?window=w1"};
  cmd.env = process::Env::current();
  cmd.env.set("HOME", home.path().string())
      .set("XDG_RUNTIME_DIR", runtime.string())
      .set("KORVANE_SHELL", "headless")
      .set("SHELL", "/bin/sh")
      .set("PATH", "/usr/bin:/bin");
  auto out = process::run(cmd, {.timeout = 20s, .stdin_data = {}});
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->status.success()) << out->status.describe() << out->out << out->err_tail;
  EXPECT_NE(out->out.find("single-instance: handed the launch to the running instance"), std::string::npos)
      << out->out;

  bool focused = false;
  for (int i = 0; i < 500 && !focused; ++i) {
    for (auto& e : shell->record().emitted)
      if (e.event == "korvane://bridge" && e.payload["topic"] == "workbench") focused = true;
    if (!focused) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(focused);
  std::vector<json::Value> focus;
  for (auto& e : shell->record().emitted)
    if (e.event == "korvane://bridge" && e.payload["topic"] == "workbench") focus.push_back(e.payload);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0]["action"], "focus");
  EXPECT_EQ(focus[0]["payload"], (json::Value{{"windowId", "w1"}}));
  EXPECT_TRUE(shell->get_window("terminal"));
  auto lines = logs.matching("single-instance: another launch requested");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("korvane://terminal?window=<redacted>"), std::string::npos) << lines[0];

  shell->request_exit(0);
  loop.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace korvane
