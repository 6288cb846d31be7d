// Sessions on a HOME whose disk is full: a small file system of its own,
// filled for real, while a session starts and while one prints.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>

#include "events/logs.hpp"
#include "events/session.hpp"
#include "runtime/manager.hpp"
#include "runtime/manager_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/small_fs.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using events::SessionEvent;
using runtime::CreateSessionArgs;
using testing::eventually;

constexpr std::size_t kHomeBytes = 24 * 1024 * 1024;

// What the session's pages are shown: each envelope's action and event.
class SessionPages final : public PageEmitter {
 public:
  Result<void> emit(std::string_view event, const json::Value& payload) override {
    if (event != "korvane://bridge" || payload["topic"] != "runtime_session") return {};
    std::lock_guard lock(mu_);
    shown_.push_back(payload["payload"]);
    return {};
  }
  std::vector<std::string> lines(std::string_view type) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : shown_)
      if (e["type"] == type) out.push_back(e["line"].get<std::string>());
    return out;
  }
  bool saw_stderr(std::string_view part) const {
    for (const auto& l : lines("stderr"))
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  bool saw_type(std::string_view type) const {
    std::lock_guard lock(mu_);
    for (const auto& e : shown_)
      if (e["type"] == type) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json::Value> shown_;
};

class FullDiskTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    testing::ManagerFixture::SetUp();
    if (!disk_.mounted()) GTEST_SKIP() << disk_.why();
    // The manager's data folder lies on the small disk.
    base_ = disk_.path() / ".korvane";
    fs::create_directories(base_);
    manager_ = run(runtime::RuntimeManager::new_inner(base_, nullptr, on_pool()));
  }

  testing::SmallFilesystem disk_{kHomeBytes};
};

TEST_F(FullDiskTest, AStartOnAFullDiskIsRefusedWithTheReasonAndLeavesNothing) {
  disk_.fill();
  auto pages = std::make_shared<SessionPages>();
  auto refused = run(manager_->start_session(shell("echo hello"), pages));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().chain().find("No space left on device"), std::string::npos) << refused.error().chain();
  EXPECT_EQ(refused.error().message(), "recording the session");
  // No session was registered, and no folder without a record is left.
  EXPECT_TRUE(manager_->sessions.values().empty());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(base_ / "runtime_sessions", ec)) << ec.message();

  // With room again, the same start runs.
  disk_.free();
  auto started = run(manager_->start_session(shell("echo hello"), pages));
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_TRUE(eventually([&] { return pages->saw_type("completed"); }));
}

// The disk fills between the first record and the child's start: the child
// does not go on running unrecorded, and the start fails with the reason.
TEST_F(FullDiskTest, AChildWhoseRunningRecordCannotBeWrittenIsEndedAndTheStartFails) {
  auto o = on_pool();
  o.launch_check = [this](const std::string&, const agents::SessionContext&, const std::shared_ptr<PageEmitter>&) {
    disk_.fill();
  };
  manager_ = run(runtime::RuntimeManager::new_inner(base_, nullptr, std::move(o)));
  auto pages = std::make_shared<SessionPages>();
  const fs::path pid_file = home_.path() / "child.pid";
  auto refused = run(manager_->start_session(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 600"), pages));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "recording the session");
  EXPECT_NE(refused.error().chain().find("No space left on device"), std::string::npos) << refused.error().chain();
  EXPECT_TRUE(eventually([&] { return pages->saw_type("failed"); }));
  EXPECT_TRUE(manager_->handles.values().empty());
  // The child, should it have got as far as saying who it is, is gone.
  std::string pid = testing::read_text(pid_file);
  pid = pid.substr(0, pid.find('\n'));
  if (!pid.empty()) {
    // (A zombie nobody reaps has no command line left.)
    EXPECT_TRUE(eventually([&] { return testing::read_text("/proc/" + pid + "/cmdline").empty(); })) << pid;
  }
}

// The disk fills while a session prints and frees again: its page is told
// once that its log cannot be written and then how many events it lost; the
// app's log says each once; what the log holds reads back, the one record
// the full disk cut skipped.
TEST_F(FullDiskTest, ASessionWhoseLogCannotBeWrittenSaysSoOnceAndCountsWhatItLost) {
  testing::LogCapture logs;
  auto pages = std::make_shared<SessionPages>();
  const fs::path stop = home_.path() / "stop";
  const std::string script =
      "i=0; while [ ! -e '" + stop.string() + "' ]; do i=$((i+1)); echo line-$i; sleep 0.005; done; echo done";
  auto started = run(manager_->start_session(shell(script), pages));
  ASSERT_TRUE(started) << started.error().chain();
  const std::string id = started->id;
  const fs::path log = *events::logs::events_path(base_, id);
  ASSERT_TRUE(eventually([&] { return testing::read_text(log).find("line-3") != std::string::npos; }));

  disk_.fill();
  ASSERT_TRUE(eventually([&] { return pages->saw_stderr("the session log cannot be written"); }));
  // The session goes on printing to its page meanwhile.
  const std::size_t shown_then = pages->lines("stdout").size();
  ASSERT_TRUE(eventually([&] { return pages->lines("stdout").size() > shown_then + 20; }));
  disk_.free();
  ASSERT_TRUE(eventually([&] { return pages->saw_stderr("of this session could not be written to its log"); }));
  testing::write_file(stop, "");
  ASSERT_TRUE(eventually([&] { return pages->saw_type("completed"); }));

  std::vector<std::string> notices;
  for (const auto& l : pages->lines("stderr"))
    if (l.find("session log") != std::string::npos || l.find("to its log") != std::string::npos) notices.push_back(l);
  ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0],
            "warning: the session log cannot be written (No space left on device (os error 28)); what the session "
            "prints is shown here but not saved");
  std::uint64_t lost = 0;
  ASSERT_EQ(std::sscanf(notices[1].c_str(), "warning: %lu events of this session", &lost), 1) << notices[1];
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(logs.count("log: write failed"), 1u);
  EXPECT_EQ(logs.count("log: events not written count=" + std::to_string(lost)), 1u);

  // Every line of the log parses, but for at most the one record the full
  // disk cut, which the reader skips.
  ASSERT_TRUE(eventually([&] { return testing::read_text(log).find("\"type\":\"completed\"") != std::string::npos; }));
  std::istringstream lines(testing::read_text(log));
  std::size_t whole = 0, cut = 0;
  for (std::string line; std::getline(lines, line);) {
    if (SessionEvent::deserialize(line)) ++whole;
    else ++cut;
  }
  EXPECT_LE(cut, 1u);
  auto read = events::logs::read_events(base_, id);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->size(), whole);
  EXPECT_EQ(read->back().type_name(), "completed");
  // The page saw every line the session printed; the log lacks the lost ones.
  const std::size_t printed = pages->lines("stdout").size();
  std::size_t logged = 0;
  for (const auto& e : *read)
    if (e.type_name() == "stdout") ++logged;
  EXPECT_EQ(logged + lost, printed);
}

}  // namespace
}  // namespace korvane
