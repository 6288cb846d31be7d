// The window and bridge commands on the headless shell.
#include "commands/window_commands.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/window_ops.hpp"
#include "support/headless_loop.hpp"
#include "support/http_server.hpp"
#include "support/run_co.hpp"

namespace korvane::commands {
namespace {

using json::Value;
using korvane::testing::HeadlessLoop;
using korvane::testing::HttpResponse;
using korvane::testing::HttpServer;
using korvane::testing::run_co;

// Records what the commands ask of the windows.
struct RecordingOps : WindowOps {
  std::vector<std::string> calls;
  // Every operation returns this. It starts as a success, and a test can set an error later
  // because it shares the object with the loop.
  Result<void> answer;
  // The tag differs from that of show_main_with_url, so a test can tell which of the two ways to
  // the main window a command took.
  Result<void> show_main_with_resolved_url(const platform::AppHandle&, const std::optional<std::string>& raw) override {
    calls.push_back("resolved:" + raw.value_or("<none>"));
    return answer;
  }
  Result<void> show_main_with_url(const platform::AppHandle&, const std::optional<std::string>& url) override {
    calls.push_back("main:" + url.value_or("<none>"));
    return answer;
  }
  Result<void> show_supervisor(const platform::AppHandle&) override {
    calls.push_back("supervisor");
    return answer;
  }
  Result<void> open_terminal(const platform::AppHandle&) override {
    calls.push_back("terminal");
    return answer;
  }
};

// The two middle members stay null, so this state suits commands that need no more than the
// configuration or the session.
std::shared_ptr<AppState> state_with_urls(std::string frontend, std::string server) {
  AppConfig config;
  config.frontend_url = std::move(frontend);
  config.server_url = std::move(server);
  return std::make_shared<AppState>(
      AppState{std::make_shared<ConfigLock>(std::move(config)), nullptr, nullptr, session::new_shared_session()});
}

// Keeps the bridge events out of all that was emitted, in the order of emission.
std::vector<platform::HeadlessRecord::Emitted> bridge_events(HeadlessLoop& loop) {
  std::vector<platform::HeadlessRecord::Emitted> out;
  for (auto& e : loop.shell()->record().emitted) {
    if (e.event == bridge::kEvent) out.push_back(e);
  }
  return out;
}

TEST(OnlineWindowUrl, FrontendThenServerThenNone) {
  EXPECT_EQ(online_window_url("https://f.example/", "https://s.example"), "https://f.example/");
  // A URL of white space counts as unset and lets the server's URL through. With both blank there
  // is none.
  EXPECT_EQ(online_window_url(" \t", "https://s.example"), "https://s.example");
  EXPECT_EQ(online_window_url("", "  "), std::nullopt);
}

TEST(WindowCommands, PassTheirRequestToTheWindowsAndAnswerTheirErrors) {
  HeadlessLoop loop;
  auto ops = std::make_shared<RecordingOps>();
  // The commands look their window operations up on the app handle, so these have to be registered
  // before the first call.
  ASSERT_TRUE(loop.handle()->manage<WindowOps>(ops));
  boost::asio::io_context ioc;
  // The blank frontend URL passes the choice on to the server URL. In the next call both are
  // blank, and the window is still asked for, without a URL.
  EXPECT_TRUE(run_co(ioc, show_online_window(loop.handle(), state_with_urls("", "https://s.example"))));
  EXPECT_TRUE(run_co(ioc, show_online_window(loop.handle(), state_with_urls(" ", ""))));
  EXPECT_TRUE(focus_main_window(loop.handle()));
  EXPECT_TRUE(show_supervisor_window(loop.handle()));
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"resolved:https://s.example", "resolved:<none>", "main:<none>",
                                                   "supervisor"}));
  // From here on the operations fail, and the command must hand the message on unchanged.
  ops->answer = fail("window `main` no longer exists");
  auto r = focus_main_window(loop.handle());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window `main` no longer exists");
}

TEST(WindowCommands, WithoutWindowOperationsEachFails) {
  HeadlessLoop loop;
  // With no operations registered the commands return an error instead of quietly doing nothing.
  EXPECT_FALSE(focus_main_window(loop.handle()));
  EXPECT_FALSE(show_supervisor_window(loop.handle()));
}

TEST(WindowCommands, ShellOperationsOpenTheOnlineDashboardEachTimeAfresh) {
  HeadlessLoop loop;
  // Registers the real operations in place of the recording ones, so the checks below look at the
  // windows themselves.
  window_util::install_window_ops(loop.handle());
  boost::asio::io_context ioc;
  auto state = state_with_urls("http://127.0.0.1:9/dash/", "https://s.example");
  // No main window and no URL: nothing is created.
  if (auto configured = loop.handle()->get_window("main")) {
    ASSERT_TRUE(configured->close());
  }
  ASSERT_EQ(loop.handle()->get_window("main"), nullptr);
  // Focusing succeeds even though there is no window to focus, and it does not create one.
  EXPECT_TRUE(focus_main_window(loop.handle()));
  EXPECT_EQ(loop.handle()->get_window("main"), nullptr);

  ASSERT_TRUE(run_co(ioc, show_online_window(loop.handle(), state)));
  auto main = loop.handle()->get_window("main");
  ASSERT_NE(main, nullptr);
  std::string first = main->url().value();
  // rfind with position 0 tests for a prefix: the configured URL comes first, and the reload key
  // follows as its query.
  EXPECT_EQ(first.rfind("http://127.0.0.1:9/dash/?", 0), 0u) << first;
  EXPECT_NE(first.find("_korvane_reload="), std::string::npos);
  // The reload key changes, so a second call navigates again.
  std::string second;
  // Two calls in a row may get the same key, so the call is repeated until the address differs, at
  // most 1000 times. The address is read through the handle obtained before, which shows that the
  // same window navigates.
  for (int i = 0; i < 1000 && (second.empty() || second == first); ++i) {
    ASSERT_TRUE(run_co(ioc, show_online_window(loop.handle(), state)));
    second = main->url().value();
  }
  EXPECT_NE(second, first);

  ASSERT_TRUE(show_supervisor_window(loop.handle()));
  auto supervisor = loop.handle()->get_window("supervisor");
  ASSERT_NE(supervisor, nullptr);
  EXPECT_TRUE(supervisor->is_visible().value());
  // Showing the supervisor also hides the main window, although it still exists.
  EXPECT_FALSE(main->is_visible().value());
}

TEST(EventNames, ShellRule) {
  // The result is the error text, or none for an acceptable name. The empty name passes this rule;
  // notify_frontend turns it away by its prefix rule.
  EXPECT_EQ(check_event_name(""), std::nullopt);
  EXPECT_EQ(check_event_name("auth://complete_2-x"), std::nullopt);
  // The third name ends in a letter outside ASCII, which does not count as alphanumeric here.
  for (std::string bad : {"a b", "a.b", "caf\xC3\xA9", "x?"}) {
    EXPECT_EQ(check_event_name(bad), "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + bad);
  }
}

TEST(NotifyFrontend, EmitsThePageEventThenTheForwardedEnvelope) {
  HeadlessLoop loop;
  ASSERT_TRUE(notify_frontend(loop.handle(), "page:tasks:changed", Value(nullptr)));
  auto emitted = loop.shell()->record().emitted;
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].event, "page:tasks:changed");
  EXPECT_TRUE(emitted[0].payload.is_null());
  // The second emission is read from its text, as a receiver would. It wraps the original name and
  // payload, and a null payload stays present as null.
  auto envelope = BridgeEnvelope::from_text(emitted[1].text);
  ASSERT_TRUE(envelope) << emitted[1].text;
  EXPECT_EQ(envelope->topic, "notification");
  EXPECT_EQ(envelope->action, "legacy-forwarded");
  EXPECT_EQ(envelope->source, bridge::kNativeSource);
  EXPECT_EQ(envelope->payload, Value::parse(R"({"event": "page:tasks:changed", "payload": null})"));

  // This name has the page prefix, so it is the character rule that refuses it, with the text of
  // check_event_name.
  auto refused = notify_frontend(loop.handle(), "page:bad name", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "only alphanumeric, '-', '/', ':', '_' permitted for event names: page:bad name");
  // Names outside the page namespace: a forged bridge envelope, a tray event,
  // another page's name without the prefix.
  for (std::string native : {"korvane://bridge", "tray://open-settings", "tasks:changed", ""}) {
    auto forged = notify_frontend(loop.handle(), native, Value::object());
    ASSERT_FALSE(forged) << native;
    EXPECT_EQ(forged.error().message(),
              "event `" + native + "` is not a page event: page events are named \"page:...\"");
  }
  // Still the two from the first call: a refused name emits neither the event nor the envelope.
  EXPECT_EQ(loop.shell()->record().emitted.size(), 2u);
}

TEST(ReportBridgeEvent, NotificationOnlyForTheNotificationTopicWithABody) {
  HeadlessLoop loop;
  struct Case {
    const char* topic;
    const char* payload;
    // None means that no notification may appear. The topic must match in case, and the body must
    // be a non-empty string. A title that is not a string, such as 5, becomes "Korvane", while an
    // empty title is kept as it is.
    std::optional<platform::Notification> shown;
  } cases[] = {
      {"notification", R"({"title": "Build", "body": "done"})", platform::Notification{"Build", "done"}},
      {"notification", R"({"title": 5, "body": "done"})", platform::Notification{"Korvane", "done"}},
      {"notification", R"({"title": "", "body": "x"})", platform::Notification{"", "x"}},
      {"Notification", R"({"title": "t", "body": "b"})", std::nullopt},
      {"notification", R"({"title": "t", "body": ""})", std::nullopt},
      {"notification", R"({"title": "t"})", std::nullopt},
      {"notification", R"({"body": 3})", std::nullopt},
      {"notification", R"("body")", std::nullopt},
      {"other", R"({"body": "b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The record grows over the cases, so each one compares with the count before its own call.
    std::size_t before = loop.shell()->record().notifications.size();
    BridgeEnvelope e{1, "dashboard", c.topic, "any", 1, Value::parse(c.payload)};
    report_bridge_event(loop.handle(), e);
    auto shown = loop.shell()->record().notifications;
    if (c.shown) {
      ASSERT_EQ(shown.size(), before + 1) << c.payload;
      EXPECT_EQ(shown.back().title, c.shown->title);
      EXPECT_EQ(shown.back().body, c.shown->body);
    } else {
      EXPECT_EQ(shown.size(), before) << c.topic << " " << c.payload;
    }
  }
  // Reporting an event does not emit it on the bridge again, so a page does not get its own report
  // back.
  EXPECT_TRUE(bridge_events(loop).empty());
}

TEST(ReportBridgeEvent, AFailingNotificationIsIgnored) {
  platform::HeadlessOptions opts;
  // There is nothing to compare here: the test passes when the call returns although the
  // notification fails.
  opts.fail_notifications = true;
  HeadlessLoop loop(opts);
  report_bridge_event(loop.handle(), BridgeEnvelope{1, "p", "notification", "a", 1, Value::parse(R"({"body":"b"})")});
}

TEST(ExtBridgeStatus, AnswersOfTheLocalService) {
  // With nobody listening on the port the answer is a success saying "not connected", not an
  // error.
  EXPECT_EQ(ext_bridge_status(korvane::testing::closed_port()).value(), ExtBridgeStatus{false});
  struct Case {
    int status;
    const char* body;
    std::optional<bool> connected;  // none: the decoding error
  } cases[] = {
      {500, R"({"connected": true})", true},
      {200, R"({})", false},
      {200, R"({"connected": false, "extra": [1]})", false},
      {200, "plain text", std::nullopt},
      {200, R"([true])", std::nullopt},
      {200, R"({"connected": "yes"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request count below at exactly one.
    HttpServer server;
    server.respond("GET", "/status", HttpResponse{c.status, c.body});
    auto r = ext_bridge_status(server.port());
    if (c.connected) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->connected, *c.connected) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), "error decoding response body");
    }
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/status");
    // The request must carry no authorization header.
    EXPECT_EQ(server.requests()[0].headers.count("authorization"), 0u);
  }
  // A reply far beyond a status is not read whole: the service counts as
  // absent.
  HttpServer flood;
  // The reply is valid JSON that says connected, padded with 1 << 20 = 1048576 characters. Getting
  // false therefore shows that its content was not used, and an oversized reply is not reported as
  // an error.
  flood.respond("GET", "/status",
                HttpResponse{200, R"({"connected": true, "pad": ")" + std::string(1 << 20, 'x') + "\"}"});
  EXPECT_EQ(ext_bridge_status(flood.port()).value(), ExtBridgeStatus{false});
}

}  // namespace
}  // namespace korvane::commands
