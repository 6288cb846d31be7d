/*
 * Checks how one notification kind fans out when it is emitted: a page event, a bridge envelope
 * and an OS notification, and for some kinds the main window coming forward. The first two tests
 * pin the fixed strings of each kind and the two JSON forms of the payload. The later ones run
 * emit against a headless loop, sync the shell, and then read back what it recorded. The last two
 * cover an OS notification that fails and a call with no app handle, both seen through captured
 * log lines.
 */
#include <gtest/gtest.h>

#include "app/notifications.hpp"
#include "support/headless_loop.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using notifications::NotifyKind;

class NotificationsTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a HeadlessLoop built there already sees the temporary directory
  // as HOME.
  void SetUp() override { ::setenv("HOME", home_.path().c_str(), 1); }
  // Installs the capture sink before any thread of the test logs.
  testing::LogCapture installed_;
  testing::TempDir home_;
};

TEST_F(NotificationsTest, KindsHaveTheirTagsEventsAndTitles) {
  struct Row {
    NotifyKind kind;
    const char* tag;
    const char* event;
    const char* title;
    bool forward;
  };
  const Row rows[] = {
      {NotifyKind::TaskCompleted, "task_completed", "notify://task-completed", "Korvane \u00b7 Task complete", false},
      {NotifyKind::TaskFailed, "task_failed", "notify://task-failed", "Korvane \u00b7 Task failed", false},
      {NotifyKind::RuntimeNeedsAuth, "runtime_needs_auth", "notify://runtime-needs-auth",
       "Korvane \xc2\xb7 Runtime needs sign-in", true},
      {NotifyKind::RuntimeOffline, "runtime_offline", "notify://runtime-offline", "Korvane \u00b7 Runtime offline", true},
      {NotifyKind::DaemonError, "daemon_error", "notify://daemon-error", "Korvane \u00b7 Daemon error", true},
  };
  for (const auto& r : rows) {
    const auto& i = notifications::info(r.kind);
    EXPECT_EQ(i.tag, r.tag);
    EXPECT_EQ(i.event, r.event);
    EXPECT_EQ(i.title, r.title);
    EXPECT_EQ(i.brings_main_forward, r.forward) << r.tag;
  }
}

// The same payload has two forms. The page text keeps the declared key order and drops an id that
// is not set, so three keys remain without ids. The bridge value has its keys sorted and keeps
// both ids, as null when not set.
TEST_F(NotificationsTest, PayloadKeysAndOrder) {
  notifications::NotifyPayload both{"task_failed", "T", "B", std::string("rt"), std::string("task")};
  EXPECT_EQ(both.to_page_text(),
            R"({"kind":"task_failed","title":"T","body":"B","runtime_id":"rt","task_id":"task"})");
  notifications::NotifyPayload none{"daemon_error", "T", "B", std::nullopt, std::nullopt};
  EXPECT_EQ(none.to_page_text(), R"({"kind":"daemon_error","title":"T","body":"B"})");
  EXPECT_EQ(none.to_page_value().size(), 3u);
  EXPECT_EQ(json::dump(none.to_bridge_value()),
            R"({"body":"B","kind":"daemon_error","runtime_id":null,"task_id":null,"title":"T"})");
}

TEST_F(NotificationsTest, EmitSendsPageEventEnvelopeAndOsNotificationAndForwardsOnlyForSomeKinds) {
  struct Case {
    NotifyKind kind;
    bool forward;
  };
  for (auto c : {Case{NotifyKind::TaskFailed, false}, Case{NotifyKind::TaskCompleted, false},
                 Case{NotifyKind::RuntimeNeedsAuth, true}, Case{NotifyKind::RuntimeOffline, true},
                 Case{NotifyKind::DaemonError, true}}) {
    // A fresh loop for each case starts with an empty record, so the exact counts below belong to
    // one emit alone.
    testing::HeadlessLoop loop;
    auto main = loop.handle()->get_window("main");
    // Hidden first, so that being visible at the end can only come from emit.
    ASSERT_TRUE(main->hide());
    const auto& info = notifications::info(c.kind);
    // The task id comes before the runtime id here, the reverse of NotifyPayload's field order.
    // Both are optional strings, so swapping them would still compile.
    notifications::emit(loop.handle(), c.kind, "the body", std::string("task-1"), std::nullopt);
    loop.shell()->sync();
    auto rec = loop.shell()->record();
    ASSERT_EQ(rec.emitted.size(), 2u) << info.tag;
    EXPECT_EQ(rec.emitted[0].event, info.event);
    EXPECT_EQ(rec.emitted[0].payload, (json::Value{{"kind", info.tag}, {"title", info.title}, {"body", "the body"},
                                                   {"task_id", "task-1"}}));
    // The pages get the payload as text, its keys in the declared order.
    EXPECT_EQ(rec.emitted[0].text, json::dump(json::Value(info.tag)).insert(0, "{\"kind\":") +
                                       ",\"title\":" + json::dump(json::Value(info.title)) +
                                       ",\"body\":\"the body\",\"task_id\":\"task-1\"}");
    // rfind with position 0 matches only at the start, so this pins the envelope's first three
    // keys and their order.
    EXPECT_EQ(rec.emitted[1].text.rfind("{\"version\":1,\"source\":\"korvane-native\",\"topic\":\"notification\"", 0), 0u)
        << rec.emitted[1].text;
    EXPECT_EQ(rec.emitted[1].event, "korvane://bridge");
    EXPECT_EQ(rec.emitted[1].payload["topic"], "notification");
    EXPECT_EQ(rec.emitted[1].payload["action"], info.tag);
    EXPECT_EQ(rec.emitted[1].payload["payload"]["runtime_id"], nullptr);
    EXPECT_EQ(rec.emitted[1].payload["payload"]["task_id"], "task-1");
    ASSERT_EQ(rec.notifications.size(), 1u);
    EXPECT_EQ(rec.notifications[0].title, info.title);
    EXPECT_EQ(rec.notifications[0].body, "the body");
    EXPECT_EQ(*main->is_visible(), c.forward) << info.tag;
  }
}

TEST_F(NotificationsTest, ARefusedOsNotificationIsLoggedAndTheWindowStillComesForward) {
  platform::HeadlessOptions opts;
  opts.fail_notifications = true;
  testing::HeadlessLoop loop(opts);
  ASSERT_TRUE(loop.handle()->get_window("main")->hide());
  testing::LogCapture logs;
  // With both ids left out, the failing OS notification must not stop the two page events or the
  // window.
  notifications::emit(loop.handle(), NotifyKind::RuntimeOffline, "Runtime 'x' is offline");
  loop.shell()->sync();
  EXPECT_EQ(logs.matching("OS notification failed").size(), 1u);
  EXPECT_EQ(loop.shell()->record().emitted.size(), 2u);
  EXPECT_TRUE(*loop.handle()->get_window("main")->is_visible());
}

TEST_F(NotificationsTest, WithoutAnAppHandleNothingHappens) {
  testing::LogCapture logs;
  notifications::emit(std::nullopt, NotifyKind::DaemonError, "Daemon stopped: x. Open Korvane to review.");
  EXPECT_EQ(logs.matching("notification skipped: no app handle yet"),
            std::vector<std::string>{"debug korvane_lib::notifications: notification skipped: no app handle yet"});
}

}  // namespace
}  // namespace korvane
