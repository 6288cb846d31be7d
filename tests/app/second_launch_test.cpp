// A second process of the real executable hands its argv to the running
// instance and exits; the running one treats its korvane: URLs as deep links.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/lib.hpp"
#include "platform/headless.hpp"
#include "base/process.hpp"
#include "support/eventually.hpp"
#include "support/headless_app.hpp"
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

// One process of the real executable, held at the start until released,
// with its output read into lines as it comes.
struct Launch {
  std::unique_ptr<process::Child> child;
  std::thread reader;
  std::mutex mu;
  std::vector<std::string> lines;
  std::optional<process::ExitStatus> status;

  bool saw(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string output() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  bool exited() {
    if (!status) status = child->try_wait();
    return status.has_value();
  }
  ~Launch() {
    if (child && !exited()) child->kill();
    if (reader.joinable()) reader.join();
  }
};

std::unique_ptr<Launch> start_held(const std::filesystem::path& home, const std::filesystem::path& go,
                                   std::optional<std::filesystem::path> runtime_dir, const std::string& link) {
  process::Command cmd = testing::headless_app(home);
  if (runtime_dir) cmd.env.set("XDG_RUNTIME_DIR", runtime_dir->string());
  else cmd.env.unset("XDG_RUNTIME_DIR");
  cmd.args = {"-c", "while [ ! -e \"$1\" ]; do :; done; shift; exec \"$@\" 2>&1", "sh", go.string(),
              cmd.program, link};
  cmd.program = "/bin/sh";
  auto launch = std::make_unique<Launch>();
  auto child = process::Child::spawn(cmd);
  if (!child) ADD_FAILURE() << child.error().chain();
  if (!child) return launch;
  launch->child = std::move(*child);
  launch->reader = std::thread([l = launch.get(), fd = launch->child->stdout_fd()] {
    process::LineReader out(fd);
    while (auto line = out.next()) {
      std::lock_guard lock(l->mu);
      l->lines.push_back(*line);
    }
  });
  return launch;
}

// Two launches of the executable released at the same instant on one HOME,
// round after round: one is the instance, the other hands its deep link to
// it and exits. Both with XDG_RUNTIME_DIR, both without, and one of each.
// KORVANE_LAUNCH_ROUNDS sets the rounds of each case (a long run shows more).
TEST(SecondLaunch, TwoLaunchesOfTheExecutableAtOnceLeaveOneInstance) {
  int rounds = 3;
  if (const char* r = std::getenv("KORVANE_LAUNCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  testing::TempDir dir;
  struct Case {
    const char* name;
    bool runtime_a, runtime_b;
  };
  const Case cases[] = {{"both with XDG_RUNTIME_DIR", true, true},
                        {"neither with XDG_RUNTIME_DIR", false, false},
                        {"one with XDG_RUNTIME_DIR", true, false}};
  for (const auto& c : cases) {
    const auto home = dir.path() / c.name;
    const auto runtime = home / "xdg";
    std::filesystem::create_directories(runtime);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const auto go = home / ("go-" + std::to_string(round));
      auto a = start_held(home, go, c.runtime_a ? std::optional(runtime) : std::nullopt, "korvane://terminal?window=a");
      auto b = start_held(home, go, c.runtime_b ? std::optional(runtime) : std::nullopt, "korvane://terminal?window=b");
      ASSERT_TRUE(a->child && b->child);
      testing::write_file(go, "");
      // The launch that is not the instance ends by itself; the other runs.
      ASSERT_TRUE(testing::eventually([&] { return a->exited() || b->exited(); }, std::chrono::seconds(60)))
          << "neither launch ended: both run as the instance\n" << a->output() << "----\n" << b->output();
      Launch& loser = a->exited() ? *a : *b;
      Launch& owner = a->exited() ? *b : *a;
      if (loser.reader.joinable()) loser.reader.join();
      ASSERT_TRUE(testing::eventually([&] { return owner.saw("korvane_lib: start-up complete") || owner.exited(); }));
      EXPECT_FALSE(owner.exited()) << owner.output();
      EXPECT_TRUE(loser.status->success()) << loser.status->describe() << "\n" << loser.output();
      EXPECT_TRUE(loser.saw("single-instance: handed the launch to the running instance")) << loser.output();
      EXPECT_FALSE(loser.saw("start-up complete")) << loser.output();
      // The instance got the deep link the other launch carried.
      EXPECT_TRUE(testing::eventually([&] { return owner.saw("single-instance: another launch requested"); }))
          << owner.output();
      owner.child->signal_group(SIGTERM);
      auto st = owner.child->wait_for(std::chrono::seconds(30));
      ASSERT_TRUE(st) << owner.output();
      owner.status = st;
      EXPECT_TRUE(st->success()) << st->describe();
    }
  }
}

}  // namespace
}  // namespace korvane
