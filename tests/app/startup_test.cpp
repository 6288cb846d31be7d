#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "agents/runtime_scanner.hpp"
#include "backend/api_client.hpp"
#include "base/fsutil.hpp"
#include "hooks/claude_hooks.hpp"
#include "commands/commands.hpp"
#include "daemon/daemon.hpp"
#include "hooks/hook_server.hpp"
#include "app/lib.hpp"
#include "platform/headless.hpp"
#include "workbench/pty_terminal.hpp"
#include "runtime/manager.hpp"
#include "core/startup_state.hpp"
#include "support/kill_at_random.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Start-up begins a scan of the installed tools that a test does not wait
// for. As the application does at its end, its probes are ended before the
// test binary exits: a scan still running then would touch what the exit
// has already destroyed.
class StartupScansEndBeforeExit final : public ::testing::Environment {
 public:
  void TearDown() override { agents::stop_scanning(); }
};
[[maybe_unused]] ::testing::Environment* const kStartupScansEndBeforeExit =
    ::testing::AddGlobalTestEnvironment(new StartupScansEndBeforeExit);
using platform::HeadlessApplication;

const std::vector<std::string> kOrder = {
    "clear_stale_temps", "register_autostart", "load_config",  "new_session", "new_api_client", "new_runtime_manager",
    "new_daemon",         "manage_state", "ensure_secret", "spawn_hook_server", "install_hooks",
    "build_tray",         "subscribe_deep_links", "show_main"};

// Wraps every real step so that it records its name, and can fail instead.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> steps;
  std::string fail_at;
  std::atomic<int> hook_server_started{0};

  void note(const std::string& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return steps;
  }
  Error injected(const std::string& s) { return Error("injected failure").context("step " + s); }

  SetupSteps wrap(SetupSteps real) {
    SetupSteps s;
    s.clear_stale_temps = [this, real] {
      note("clear_stale_temps");
      real.clear_stale_temps();
    };
    s.register_autostart = [this, real](const platform::AppHandle& app) -> Result<void> {
      note("register_autostart");
      if (fail_at == "register_autostart") return fail(injected(fail_at));
      return real.register_autostart(app);
    };
    s.load_config = [this, real]() -> Result<AppConfig> {
      note("load_config");
      if (fail_at == "load_config") return fail(injected(fail_at));
      return real.load_config();
    };
    s.new_session = [this, real] {
      note("new_session");
      return real.new_session();
    };
    s.new_api_client = [this, real](SharedConfig c, session::SharedSession h)
        -> Result<std::shared_ptr<ApiClient>> {
      note("new_api_client");
      if (fail_at == "new_api_client") return fail(injected(fail_at));
      return real.new_api_client(c, h);
    };
    s.new_runtime_manager = [this, real](std::shared_ptr<ApiClient> api, const platform::AppHandle& app) {
      note("new_runtime_manager");
      return real.new_runtime_manager(api, app);
    };
    s.new_daemon = [this, real](auto api, auto c, auto h, auto app, auto rt) {
      note("new_daemon");
      return real.new_daemon(api, c, h, app, rt);
    };
    s.register_state_done = [this](const platform::AppHandle&) { note("manage_state"); };
    s.ensure_secret = [this, real]() -> Result<std::string> {
      note("ensure_secret");
      if (fail_at == "ensure_secret") return fail(injected(fail_at));
      return real.ensure_secret();
    };
    s.spawn_hook_server = [this](hooks::HookServerState state) {
      note("spawn_hook_server");
      EXPECT_EQ(state.secret.has_value(), fail_at != "ensure_secret");
      ++hook_server_started;
    };
    s.install_hooks = [this, real]() -> Result<void> {
      note("install_hooks");
      if (fail_at == "install_hooks") return fail(injected(fail_at));
      return real.install_hooks();
    };
    s.build_tray = [this, real](const platform::AppHandle& app, std::shared_ptr<Daemon> d)
        -> Result<void> {
      note("build_tray");
      if (fail_at == "build_tray") return fail(injected(fail_at));
      return real.build_tray(app, d);
    };
    s.subscribe_deep_links = [this, real](const platform::AppHandle& app, auto api, auto h) {
      note("subscribe_deep_links");
      real.subscribe_deep_links(app, api, h);
    };
    s.show_main = [this, real](const platform::AppHandle& app) -> Result<void> {
      note("show_main");
      if (fail_at == "show_main") return fail(injected(fail_at));
      return real.show_main(app);
    };
    return s;
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::create_directories(home_.path() / ".korvane");
  }
  void write_config(const std::string& text) {
    std::ofstream(home_.path() / ".korvane" / "config.json") << text;
  }
  std::unique_ptr<HeadlessApplication> make_app(SetupSteps steps) {
    platform::HeadlessOptions opts;
    opts.handle_signals = false;
    return std::make_unique<HeadlessApplication>(make_builder(std::move(steps)), build_context(),
                                                 opts);
  }
  // Runs the application's loop on a thread; returns once setup is done.
  void start(HeadlessApplication& app) {
    loop_ = std::thread([&] { code_ = app.run(on_run_event); });
    app.headless()->sync();
  }
  int finish() {
    loop_.join();
    return code_;
  }
  testing::TempDir home_;
  std::thread loop_;
  int code_ = -1;
};

TEST_F(StartupTest, SetupRunsItsStepsInOrderAndRegistersTheManagedState) {
  Recorder rec;
  write_config("{\"auto_start_daemon\": true}");
  auto app = make_app(rec.wrap(default_setup_steps()));
  auto h = app->headless();
  start(*app);
  EXPECT_EQ(rec.seen(), kOrder);
  EXPECT_EQ(rec.hook_server_started, 1);

  auto state = h->state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->config->try_read().value()->auto_start_daemon);
  // The daemon is created stopped and start-up never starts it.
  EXPECT_FALSE(state->daemon->is_running());
  // The login session starts empty: no bearer token.
  EXPECT_FALSE(state->api->token());
  EXPECT_TRUE(h->state<runtime::RuntimeManager>());
  ASSERT_TRUE(h->state<PtyManager>());
  EXPECT_EQ(h->state<PtyManager>()->size(), 0u);
  ASSERT_TRUE(h->state<workbench::WorkbenchRegistry>());

  auto rec_shell = h->record();
  EXPECT_EQ(rec_shell.plugins,
            (std::vector<platform::Plugin>{platform::Plugin::DeepLink, platform::Plugin::Opener,
                                           platform::Plugin::Dialog, platform::Plugin::Notification,
                                           platform::Plugin::Updater,
                                           platform::Plugin::SingleInstance}));
  ASSERT_EQ(rec_shell.autostart_registrations.size(), 1u);
  EXPECT_TRUE(rec_shell.autostart_registrations[0].args.empty());
  ASSERT_EQ(rec_shell.trays.size(), 1u);
  EXPECT_EQ(rec_shell.trays[0].id, "main-tray");
  // The configured main window exists and was brought forward.
  auto main = h->get_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(*main->is_visible());
  EXPECT_TRUE(*main->is_focused());

  h->request_exit(0);
  EXPECT_EQ(finish(), 0);
}

TEST_F(StartupTest, AnAbortingStepStopsSetupWithItsError) {
  for (std::string step : {"register_autostart", "new_api_client", "build_tray", "show_main"}) {
    Recorder rec;
    rec.fail_at = step;
    auto app = make_app(rec.wrap(default_setup_steps()));
    int code = app->run(on_run_event);
    EXPECT_EQ(code, 1) << step;
    auto seen = rec.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), step);
    auto at = std::find(kOrder.begin(), kOrder.end(), step);
    EXPECT_EQ(seen, std::vector<std::string>(kOrder.begin(), at + 1)) << step;
  }
  // The setup function itself returns the step's error.
  Recorder rec;
  rec.fail_at = "build_tray";
  auto app = make_app(rec.wrap(default_setup_steps()));
  auto r = setup(app->handle(), rec.wrap(default_setup_steps()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "step build_tray: injected failure");
}

TEST_F(StartupTest, WarningStepsLogAndStartUpGoesOn) {
  struct Case {
    std::string step;
    std::vector<std::string> lines;
    std::vector<std::string> notified;  // the titles of the notifications shown
  };
  const Case cases[] = {
      {"load_config", {"warning korvane_lib: failed to load config; using defaults error=\"step load_config\""}, {}},
      // Without a secret no hook call passes: the user is told, as for the
      // other causes that switch the gate off.
      {"ensure_secret",
       {"warning korvane_lib: claude_hooks: failed to create hook secret (non-fatal; hook callbacks "
        "fall back to the Claude CLI's own permission checks) error=\"step ensure_secret: injected failure\"",
        "warning korvane_lib: hook_server: the hook gate is being switched off for Claude sessions cwd=\"\" "
        "reason=\"the hook secret cannot be created (step ensure_secret: injected failure); Claude sessions fall "
        "back to the Claude CLI's own permission checks until this is resolved\" title=\"Hook gate switched off\""},
       {"Hook gate switched off"}},
      {"install_hooks",
       {"warning korvane_lib: claude_hooks: install failed (non-fatal; Claude Code hook gate "
        "inactive until resolved) error=\"step install_hooks: injected failure\""},
       {}},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    Recorder rec;
    rec.fail_at = c.step;
    auto app = make_app(rec.wrap(default_setup_steps()));
    auto r = setup(app->handle(), rec.wrap(default_setup_steps()));
    ASSERT_TRUE(r) << c.step << ": " << r.error().chain();
    EXPECT_EQ(rec.seen(), kOrder) << c.step;
    EXPECT_EQ(logs.matching("warning"), c.lines) << c.step;
    std::vector<std::string> titles;
    for (const auto& n : app->headless()->record().notifications) titles.push_back(n.title);
    EXPECT_EQ(titles, c.notified) << c.step;
  }
}

TEST_F(StartupTest, ACorruptConfigGivesTheDefaultsAndAWarning) {
  write_config("{\"auto_start_daemon\": tru");
  testing::LogCapture logs;
  auto app = make_app(default_setup_steps());
  ASSERT_TRUE(setup(app->handle(), default_setup_steps()));
  EXPECT_EQ(logs.matching("failed to load config; using defaults").size(), 1u);
  auto state = app->handle()->state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->config->try_read().value()->auto_start_daemon);  // the default
}

// A proxy setting the client cannot use is reported and start-up goes on
// without the proxy: a bad setting never keeps the application from running.
TEST_F(StartupTest, AnUnusableCustomProxyIsReportedAndStartUpGoesOnWithoutIt) {
  write_config("{\"proxy_mode\": \"custom\", \"proxy_url\": \"ftp://me:hunter2-x@proxy.example\"}");
  testing::LogCapture logs;
  auto app = make_app(default_setup_steps());
  auto r = setup(app->handle(), default_setup_steps());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(app->handle()->state<runtime::RuntimeManager>());
  EXPECT_EQ(logs.count("api_client: proxy setting refused; connecting without a proxy"), 1u);
  EXPECT_TRUE(logs.contains("building proxy from ftp://me:********@proxy.example"));
  EXPECT_FALSE(logs.contains("hunter2-x"));
}

TEST_F(StartupTest, TheExitRequestShutsLiveSessionsDownOnce) {
  testing::LogCapture logs;
  auto app = make_app(default_setup_steps());
  auto h = app->headless();
  start(*app);
  auto manager = h->state<runtime::RuntimeManager>();
  ASSERT_TRUE(manager);
  std::vector<std::shared_ptr<events::SessionHandle>> live;
  for (int i = 0; i < 3; ++i) {
    live.push_back(std::make_shared<events::SessionHandle>());
    manager->handles.insert_or_assign(std::to_string(i), live.back());
  }
  auto t0 = std::chrono::steady_clock::now();
  h->request_exit(0);
  EXPECT_EQ(finish(), 0);
  auto took = std::chrono::steady_clock::now() - t0;
  for (auto& h : live) EXPECT_TRUE(h->cancel.is_cancelled());
  EXPECT_EQ(logs.matching("runtime: shutting down live sessions"),
            std::vector<std::string>{"info korvane_lib::runtime: runtime: shutting down live sessions count=3"});
  EXPECT_GE(took, 590ms);   // one wait of 600 ms ...
  EXPECT_LT(took, 1800ms);  // ... not one per session (three of them), with room for a loaded machine
}

TEST_F(StartupTest, QuittingWithNoLiveSessionIsImmediateAndWithoutStateDoesNothing) {
  testing::LogCapture logs;
  auto app = make_app(default_setup_steps());
  start(*app);
  auto t0 = std::chrono::steady_clock::now();
  app->headless()->request_exit(0);
  EXPECT_EQ(finish(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 590ms);  // shorter than the wait for live sessions
  EXPECT_FALSE(logs.contains("shutting down"));

  // Before step 7 nothing is registered: the handler does nothing.
  platform::HeadlessApplication bare({}, build_context(), {});
  on_run_event(bare.handle(), {platform::RunEvent::Kind::ExitRequested, 0, {}});
}

TEST_F(StartupTest, TheTrayQuitStopsTheDaemonAndExitsWithZero) {
  auto app = make_app(default_setup_steps());
  auto h = app->headless();
  start(*app);
  auto daemon = h->state<AppState>()->daemon;
  Daemon::start(daemon);
  EXPECT_TRUE(daemon->is_running());
  h->simulate_tray_menu("quit");
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(daemon->is_running());
}

TEST_F(StartupTest, ASecondLaunchIsLoggedRedactedAndShowsTheMainWindow) {
  // The sign-in link of the second launch goes to the test's backend.
  testing::HttpServer backend;
  backend.respond("POST", "/api/auth/desktop/exchange", {200, R"({"client_token":"tok-9"})"});
  write_config("{\"server_url\": \"" + backend.url() + "\"}");
  testing::LogCapture logs;
  auto app = make_app(default_setup_steps());
  auto h = app->headless();
  start(*app);
  auto main = h->get_window("main");
  ASSERT_TRUE(main->hide());
  h->simulate_second_launch({"/usr/bin/korvane", "korvane://auth/callback?setup_code=ONE-TIME-42"},
                            "/tmp");
  h->sync();
  auto lines = logs.matching("single-instance: another launch requested");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "info korvane_lib: single-instance: another launch requested argv=[\"/usr/bin/korvane\", "
            "\"korvane://auth/callback?setup_code=<redacted>\"]");
  EXPECT_TRUE(*main->is_visible());
  // Its korvane: URL is handled as a newly opened deep link.
  auto session = h->state<AppState>()->session;
  std::optional<std::string> token;
  for (int i = 0; i < 500 && !token; ++i) {
    token = startup::read_now(*session, [](const session::SessionInfo& s) { return s.token; });
    if (!token) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(token, "tok-9");
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body, R"({"setup_code":"ONE-TIME-42"})");
  EXPECT_FALSE(logs.contains("ONE-TIME-42"));
  h->request_exit(0);
  finish();
}

TEST_F(StartupTest, ClosingTheMainWindowHidesIt) {
  auto app = make_app(default_setup_steps());
  auto h = app->headless();
  start(*app);
  platform::WindowEvent close;
  close.kind = platform::WindowEvent::Kind::CloseRequested;
  h->simulate_window_event("main", close);
  h->sync();
  auto main = h->get_window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(*main->is_visible());
  h->request_exit(0);
  finish();
}

TEST_F(StartupTest, TheContextIsBuiltOnItsOwnThread) {
  auto c = build_context_on_big_stack();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->product_name, "tamrel-agent");
  EXPECT_EQ(c->version, "0.1.5");
  ASSERT_EQ(c->windows.size(), 1u);
  EXPECT_EQ(c->windows[0].label, "main");
  EXPECT_EQ(c->windows[0].page, platform::WindowPage::embedded("index.html"));
  // Plain-http pages come only from loopback; private ranges are never listed wholesale.
  for (const auto& pattern : c->access.remote_urls) {
    EXPECT_EQ(pattern.find("http://172."), std::string::npos) << pattern;
    EXPECT_EQ(pattern.find("http://10."), std::string::npos) << pattern;
    EXPECT_EQ(pattern.find("http://192.168."), std::string::npos) << pattern;
  }
  EXPECT_TRUE(c->assets && c->assets("index.html"));  // the embedded boot page
  EXPECT_EQ(c->access.shell_commands.size(), 111u);
  EXPECT_EQ(c->deep_link_schemes, std::vector<std::string>{"korvane"});
}

TEST(ApiClientTest, ProxyRules) {
  EXPECT_EQ(*ApiClient::proxy_rule(ProxyMode::none, "http://p:1"), (ProxyRule{ProxyRule::Kind::Direct, {}}));
  EXPECT_EQ(*ApiClient::proxy_rule(ProxyMode::system, std::nullopt), (ProxyRule{ProxyRule::Kind::System, {}}));
  EXPECT_EQ(*ApiClient::proxy_rule(ProxyMode::custom, std::nullopt), (ProxyRule{ProxyRule::Kind::Direct, {}}));
  EXPECT_EQ(*ApiClient::proxy_rule(ProxyMode::custom, "http://proxy:3128"),
            (ProxyRule{ProxyRule::Kind::Custom, "http://proxy:3128"}));
  EXPECT_TRUE(ApiClient::proxy_rule(ProxyMode::custom, "socks5h://127.0.0.1:1080"));
  for (std::string bad : {"not a url", "proxy:3128x", "ftp://proxy", "http://"}) {
    auto r = ApiClient::proxy_rule(ProxyMode::custom, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "building proxy from " + bad);
  }
  // The stored setting is read (a busy lock is awaited, never taken as
  // "none": the backend client's own tests hold it busy).
  AppConfig stored;
  stored.proxy_mode = ProxyMode::custom;
  stored.proxy_url = "http://proxy:3128";
  auto config = std::make_shared<ConfigLock>(std::move(stored));
  auto client = ApiClient::create(config, session::new_shared_session());
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->proxy(), (ProxyRule{ProxyRule::Kind::Custom, "http://proxy:3128"}));
  EXPECT_EQ((*client)->user_agent(), "Korvane-Desktop/0.1.5");
}

// A writer of the window state killed at random moments, many times: the
// file is always one whole version, and the next start-up removes the
// temporary files the kills left beside the program's own files (and only
// those).
TEST_F(StartupTest, AStartUpClearsTheTemporaryFilesOfWritesAKillCutShort) {
  namespace fs = std::filesystem;
  const fs::path dir = home_.path() / ".korvane";
  const fs::path state = dir / "window-state.json";
  auto version = [](std::uint64_t n) { return std::string(4096 + n % 512, 'a' + static_cast<char>(n % 26)); };
  ASSERT_TRUE(fsutil::write_atomic(state, version(0)));
  std::mt19937 random(std::random_device{}());
  for (int k = 1; k <= 300; ++k) {
    std::uint64_t n = 0;
    ASSERT_TRUE(korvane::testing::kill_at_random_moment(
        [&] { (void)fsutil::write_atomic(state, version(++n)); }, std::chrono::microseconds(2000)));
    auto text = fsutil::read_file(state);
    ASSERT_TRUE(text) << text.error().chain();
    ASSERT_GE(text->size(), 4096u) << "kill " << k;
    EXPECT_EQ(*text, std::string(text->size(), text->front())) << "kill " << k << " tore the file";
  }

  // Besides what the kills left: leftovers of other own files, and files
  // that only look like them.
  const std::vector<fs::path> own = {dir / "config.json.tmp-0123456789ab",
                                     dir / "runtime_sessions" / "s-1" / "meta.json.tmp-00000000ffff",
                                     dir / "project_memory" / "repo-1.json.tmp-abcdefabcdef",
                                     dir / "project_memory" / "repo-1.index.tmp-0a1b2c3d4e5f",
                                     home_.path() / ".claude" / "settings.json.tmp-a1b2c3d4e5f6"};
  const std::vector<fs::path> foreign = {dir / "notes.txt.tmp-0123456789ab", dir / "config.json.tmp-0123",
                                         dir / "project_memory" / "repo-1.index",
                                         dir / "project_memory" / "repo-1.idx.tmp-0a1b2c3d4e5f",
                                         dir / "config.json.tmp-0123456789AB", home_.path() / ".claude" / "x.json.tmp-0123456789ab",
                                         dir / "window-state.json"};
  for (const auto& p : own) testing::write_file(p, "partial");
  for (const auto& p : foreign) {
    if (!fs::exists(p)) testing::write_file(p, "kept");
  }
  // Only leftovers that have gone unchanged for a while are taken; a fresh
  // one may be a write under way.
  const fs::path fresh = dir / "config.json.tmp-fedcba987654";
  testing::write_file(fresh, "being written");
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (entry.is_regular_file() && entry.path() != fresh) testing::age_file(entry.path(), std::chrono::minutes(2));
  }
  remove_stale_temp_files();
  EXPECT_TRUE(fs::exists(fresh));
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("window-state.json.")) ADD_FAILURE() << "left behind: " << entry.path();
  }
  for (const auto& p : own) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : foreign) EXPECT_TRUE(fs::exists(p)) << p;
}

// Writes of the gate's own files (the secret's first creation, the managed
// script) killed at random moments: the next start-up leaves no temporary
// copy of either, also none of the names earlier versions gave them.
TEST_F(StartupTest, AStartUpClearsWhatKilledWritesOfTheGateFilesLeft) {
  namespace fs = std::filesystem;
  auto hooks_dir = hooks::claude_hooks::prepare_hooks_dir();
  ASSERT_TRUE(hooks_dir) << hooks_dir.error().chain();
  const fs::path secret_file = *hooks_dir / "hook-secret";
  const fs::path script_file = *hooks_dir / "claude-hook.sh";
  for (int k = 1; k <= 300; ++k) {
    ASSERT_TRUE(korvane::testing::kill_at_random_moment(
        [&] {
          ::unlink(secret_file.c_str());
          (void)hooks::claude_hooks::ensure_secret();
        },
        std::chrono::microseconds(3000)));
  }
  auto secret = hooks::claude_hooks::ensure_secret();
  ASSERT_TRUE(secret) << secret.error().chain();
  for (int k = 1; k <= 300; ++k) {
    ASSERT_TRUE(korvane::testing::kill_at_random_moment(
        [&] { (void)hooks::claude_hooks::write_managed_script(script_file, *secret); }, std::chrono::microseconds(3000)));
  }
  std::size_t left_before = 0;
  for (const auto& entry : fs::directory_iterator(*hooks_dir)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++left_before;
  }
  testing::write_file(*hooks_dir / "hook-secret.tmp-0b5e2a3c-9d41-4f2e-8a77-1c2d3e4f5a6b", *secret);
  testing::write_file(*hooks_dir / "claude-hook.sh.tmp-0b5e2a3c-9d41-4f2e-8a77-1c2d3e4f5a6b", "#!/bin/sh");
  testing::write_file(*hooks_dir / "notes.tmp-0123456789ab", "kept");
  for (const auto& entry : fs::directory_iterator(*hooks_dir)) testing::age_file(entry.path(), std::chrono::minutes(2));
  remove_stale_temp_files();
  std::size_t left_after = 0;
  for (const auto& entry : fs::directory_iterator(*hooks_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos && name != "notes.tmp-0123456789ab") {
      ++left_after;
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }
  EXPECT_EQ(left_after, 0u);
  EXPECT_TRUE(fs::exists(*hooks_dir / "notes.tmp-0123456789ab"));
  std::printf("gate file kills: 600, temporary files before the start-up sweep: %zu, after: %zu\n", left_before,
              left_after);
  auto again = hooks::claude_hooks::ensure_secret();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *secret);
}

}  // namespace
}  // namespace korvane
