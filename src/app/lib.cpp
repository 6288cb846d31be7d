#include "app/lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/custom_config.hpp"
#include "agents/runtime_scanner.hpp"
#include "backend/api_client.hpp"
#include "base/free_memory.hpp"
#include "base/fsutil.hpp"
#include "core/bridge.hpp"
#include "core/config.hpp"
#include "backend/cloud_mirror.hpp"
#include "core/startup_state.hpp"
#include "hooks/ai_policy.hpp"
#include "hooks/claude_hooks.hpp"
#include "commands/commands.hpp"
#include "commands/workbench_commands.hpp"
#include "daemon/daemon.hpp"
#include "app/deep_link.hpp"
#include "app/notifications.hpp"
#include "hooks/gate_report.hpp"
#include "hooks/hook_decision.hpp"
#include "hooks/hook_server.hpp"
#include "base/logging.hpp"
#include "core/path_env.hpp"
#include "platform/page_access.hpp"
#include "platform/shell_config.hpp"
#include "base/process.hpp"
#include "workbench/pty_terminal.hpp"
#include "runtime/manager.hpp"
#include "runtime/default_hooks.hpp"
#include "workbench/terminal_workbench.hpp"
#include "app/tray.hpp"
#include "app/window_util.hpp"
#include "app/window_ops.hpp"

namespace korvane {

namespace {

constexpr std::string_view kAppLog = "korvane_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;  // 8,388,608 bytes

// Brings the main window forward at its preferred bounds, without a change of page.
Result<void> show_main_window(const platform::AppHandle& app) {
  return window_util::show_main_with_url(app, std::nullopt);
}

}  // namespace

// The shell's identity, windows, page bundle and access rules.
platform::ShellContext build_context() { return platform::builtin_shell_context(); }

Result<platform::ShellContext> build_context_on_big_stack() {
  struct Job {
    std::optional<platform::ShellContext> context;
  } job;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  ::pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = ::pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->context = build_context();
        return nullptr;
      },
      &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  ::pthread_join(thread, nullptr);
  return std::move(*job.context);
}

namespace {

// Earlier versions named the gate files' temporary copies `<name>.tmp-<UUID>`.
std::size_t remove_legacy_gate_temps(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  auto is_uuid = [](std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool legacy = false;
    for (std::string_view target : {"hook-secret.tmp-", "claude-hook.sh.tmp-"}) {
      if (name.starts_with(target) && is_uuid(std::string_view(name).substr(target.size()))) legacy = true;
    }
    if (!legacy || !fsutil::is_stale_temp_file(*it)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

}  // namespace

void remove_stale_temp_files() {
  namespace fs = std::filesystem;
  auto dir = AppConfig::config_dir();
  if (!dir) return;
  std::size_t removed = fsutil::remove_stale_temps(
      *dir, {"config.json", "window-state.json", "hook-policy.json", "trusted-project-policies.json", "hook-secret",
             "claude-hook.sh", agents::kCustomConfigFileName, agents::kExtrasFileName, workbench::kStateFileName});
  // The hook secret and the managed script are written in their own folder;
  // a temporary copy of either holds the secret.
  if (auto hooks_dir = hooks::claude_hooks::managed_hooks_dir()) {
    removed += fsutil::remove_stale_temps(*hooks_dir, {"hook-secret", "claude-hook.sh"});
    removed += remove_legacy_gate_temps(*hooks_dir);
  }
  for (const char* folder : {"runtime_sessions", "tasks"}) {
    std::error_code ec;
    for (fs::directory_iterator it(*dir / folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
      removed += fsutil::remove_stale_temps(it->path(), {"meta.json", "memory.json", "notepad.md", "mcp.json"});
    }
  }
  // The daemon's kept final reports.
  removed += fsutil::remove_stale_temps(*dir / daemon::kReportOutboxDir,
                                        [](std::string_view target) { return target.ends_with(".json"); });
  // The project memories and their skill indexes (<slug>.index).
  removed += fsutil::remove_stale_temps(*dir / "project_memory", [](std::string_view target) {
    return target.ends_with(".json") || target.ends_with(".index");
  });
  if (auto settings = hooks::claude_hooks::claude_settings_path()) {
    removed += fsutil::remove_stale_temps(settings->parent_path(), {settings->filename().string()});
  }
  if (removed > 0) logging::info(kAppLog, "removed temporary files of interrupted writes", {{"count", removed}});
}

namespace {

boost::asio::awaitable<void> first_runtime_scan() {
  auto warm = agents::warm_scan_cache();
  co_await std::move(warm);
  logging::info(kAppLog, "runtime scan cache filled");
}

}  // namespace

void watch_runtimes(const platform::AppHandle& app) {
  // The app outlives no listener of its own: a change after the app has
  // gone is dropped.
  std::weak_ptr<platform::App> weak = app;
  agents::on_scan_cache_change([weak] {
    if (auto target = weak.lock()) bridge::emit_native(*target, "runtime", "updated", json::Value(nullptr));
  });
  boost::asio::co_spawn(startup::tasks(), first_runtime_scan(), async::logged("first runtime scan"));
}

SetupSteps default_setup_steps() {
  SetupSteps s;
  s.clear_stale_temps = remove_stale_temp_files;
  s.register_autostart = [](const platform::AppHandle& app) {
    return app->register_autostart(platform::AutostartOptions{true, {}});
  };
  s.load_config = [] { return AppConfig::load_sync(); };
  s.new_session = [] { return session::new_shared_session(); };
  s.new_api_client = [](SharedConfig c, session::SharedSession h) {
    return ApiClient::create(std::move(c), std::move(h));
  };
  s.new_runtime_manager = [](std::shared_ptr<ApiClient> api, const platform::AppHandle& app) {
    // Built on the task runtime; start-up waits for the whole construction.
    // The sessions get the memory hooks and the post-session pipeline.
    auto options = runtime::default_hooks::install({});
    // As a Claude session starts, the hook gate's files are put back where
    // they went missing, and what its folder's settings, environment and
    // arguments would change is reported to the user.
    options.launch_check = [](const std::string& kind, const agents::SessionContext& ctx,
                              const std::shared_ptr<PageEmitter>& pages) {
      if (kind != "claude") return;
      platform::AppHandle app = std::dynamic_pointer_cast<platform::App>(pages);
      hooks::gate_report::check_claude_launch(app, ctx);
    };
    // Sessions that run no backend task are mirrored to the backend.
    options.cloud_mirror = [](std::shared_ptr<ApiClient> client,
                              const std::string& session_id) -> std::shared_ptr<events::SessionEventSink> {
      return backend::CloudMirrorClient::create(startup::tasks().get_executor(),
                                                backend::mirror_sink(std::move(client)), session_id);
    };
    options.pages = app;
    return boost::asio::co_spawn(startup::tasks(),
                                 runtime::RuntimeManager::new_with_api(std::move(api), std::move(options)),
                                 boost::asio::use_future)
        .get();
  };
  s.new_daemon = [](std::shared_ptr<ApiClient> api, SharedConfig c, session::SharedSession h,
                    platform::AppHandle app, std::shared_ptr<runtime::RuntimeManager> rt) {
    // The daemon's notices go to the desktop shell's notifications.
    Daemon::Options options;
    options.notifier = [](const platform::AppHandle& target, daemon::NoticeKind kind, std::string body,
                          std::optional<std::string> task_id, std::optional<std::string> runtime_id) {
      using notifications::NotifyKind;
      NotifyKind k = NotifyKind::DaemonError;
      switch (kind) {
        case daemon::NoticeKind::task_failed: k = NotifyKind::TaskFailed; break;
        case daemon::NoticeKind::runtime_needs_auth: k = NotifyKind::RuntimeNeedsAuth; break;
        case daemon::NoticeKind::runtime_offline: k = NotifyKind::RuntimeOffline; break;
        case daemon::NoticeKind::daemon_error: k = NotifyKind::DaemonError; break;
      }
      std::optional<platform::AppHandle> handle;
      if (target) handle = target;
      notifications::emit(handle, k, std::move(body), std::move(task_id), std::move(runtime_id));
    };
    return Daemon::create(std::move(api), std::move(c), std::move(h), std::move(app), std::move(rt),
                          std::move(options));
  };
  s.ensure_secret = [] { return hooks::claude_hooks::ensure_secret(); };
  s.spawn_hook_server = [](hooks::HookServerState state) {
    // Room for many Claude CLIs at once; connections beyond the unchecked cap
    // are closed anyway.
    hooks::hook_server::raise_open_files_limit();
    boost::asio::co_spawn(startup::tasks(), hooks::hook_server::run(std::move(state)), async::logged("hook server"));
  };
  s.install_hooks = [] { return hooks::claude_hooks::install(); };
  s.build_tray = [](const platform::AppHandle& app, std::shared_ptr<Daemon> d) {
    return tray::build(app, std::move(d));
  };
  s.subscribe_deep_links = deep_link::subscribe;
  s.show_main = show_main_window;
  s.watch_runtimes = watch_runtimes;
  return s;
}

Result<void> setup(const platform::AppHandle& app, const SetupSteps& steps) {
  // Writes cut short by a kill of an earlier run left their temporary files.
  if (steps.clear_stale_temps) steps.clear_stale_temps();

  // 1. Launch at login (registering changes no login item).
  KV_TRY(steps.register_autostart(app));

  // 2. The configuration, loaded on the task runtime while this thread waits.
  auto loaded = startup::block_on([&] { return steps.load_config(); });
  std::optional<AppConfig> settings;
  if (loaded) {
    settings = std::move(*loaded);
  } else {
    logging::warn(kAppLog, "failed to load config; using defaults",
                  {{"error", loaded.error().message_with_os_cause()}});
    settings = AppConfig::defaults();
  }
  // Plain-http pages from a private address are admitted only from the
  // configured front end or server.
  if (auto origins = app->state<platform::ConfiguredPageOrigins>()) {
    origins->set({settings->frontend_url, settings->server_url});
  }
  auto config = std::make_shared<ConfigLock>(std::move(*settings));

  // 3. The login-session holder, empty.
  auto session = steps.new_session();

  // 4. The backend client.
  auto api = steps.new_api_client(config, session);
  if (!api) return fail(std::move(api).error());

  // 5. The runtime manager; start-up waits until it is ready.
  auto manager = steps.new_runtime_manager(*api, app);

  // 6. The daemon, created stopped and not started here; the final reports
  // an earlier run kept go out again in the background.
  auto daemon = steps.new_daemon(*api, config, session, app, manager);
  if (daemon) Daemon::resume_reports(daemon);

  // 7. Managed state.
  auto registry = workbench::WorkbenchRegistry::create();
  app->manage(std::make_shared<AppState>(AppState{config, *api, daemon, session}));
  app->manage(manager);
  app->manage(std::make_shared<PtyManager>());
  app->manage(registry);
  window_util::install_window_ops(app);
  if (steps.register_state_done) steps.register_state_done(app);

  // A record of trusted project policies that did not parse starts empty:
  // the person learns that every project policy waits to be saved again.
  hooks::ai_policy::on_trust_reset([weak = std::weak_ptr<platform::App>(app)](const std::string& kept) {
    auto target = weak.lock();
    if (!target) return;
    platform::Notification note{"Project policies untrusted",
                                "The record of trusted project policies did not parse; it is kept as " + kept +
                                    ". Every project's AI policy is ignored until it is saved again."};
    if (auto shown = target->show_notification(note); !shown) {
      logging::warn(kAppLog, "could not show the notice of a reset trust record", {{"error", shown.error().chain()}});
    }
  });

  // 8. The hook secret.
  std::optional<std::string> secret;
  if (auto s = steps.ensure_secret()) {
    secret = std::move(*s);
  } else {
    logging::warn(kAppLog,
                  "claude_hooks: failed to create hook secret (non-fatal; hook callbacks fall back to the Claude CLI's own "
                  "permission checks)",
                  {{"error", s.error().chain()}});
    // Not only logged: without the secret no hook call is let through.
    hooks::hook_server::warn_gate_override(
        app, "",
        "the hook secret cannot be created (" + s.error().chain() +
            "); Claude sessions fall back to the Claude CLI's own permission checks until this is resolved",
        {});
  }

  // 9. The hook server, detached.
  steps.spawn_hook_server(hooks::HookServerState{*api, std::move(secret), registry, app});

  // 10. The managed Claude hook.
  if (auto r = steps.install_hooks(); !r) {
    logging::warn(kAppLog,
                  "claude_hooks: install failed (non-fatal; Claude Code hook gate inactive until resolved)",
                  {{"error", r.error().chain()}});
  }

  // 11. The tray.
  KV_TRY(steps.build_tray(app, daemon));

  // 12. Deep links.
  steps.subscribe_deep_links(app, *api, session);

  // 13. The main window.
  KV_TRY(steps.show_main(app));

  // 14. The agent-tool list: filled once now, so that the pages' first
  // `runtime_list` answers from it; the pages hear of each change.
  if (steps.watch_runtimes) steps.watch_runtimes(app);
  // Logged here, when setup has finished: the shell's ready event comes
  // before the setup step runs.
  logging::info(kAppLog, "start-up complete");
  return {};
}

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEvent::Kind::ExitRequested) return;
  // The window state is written coalesced; the last moves before the quit
  // must reach the file too.
  window_util::flush_window_state();
  auto manager = app->state<runtime::RuntimeManager>();
  if (!manager) return;
  boost::asio::co_spawn(startup::tasks(), manager->shutdown_all(), boost::asio::use_future).get();
}

void on_second_launch(const platform::AppHandle& app, const std::vector<std::string>& argv,
                      const std::string&) {
  logging::info(kAppLog, "single-instance: another launch requested",
                {logging::Field::raw("argv", logging::format_argv(argv))});
  (void)show_main_window(app);
}

platform::ShellBuilder make_builder(SetupSteps steps) {
  platform::ShellBuilder b;
  b.plugins = {platform::Plugin::DeepLink,     platform::Plugin::Opener,
               platform::Plugin::Dialog,       platform::Plugin::Notification,
               platform::Plugin::Updater,      platform::Plugin::SingleInstance};
  b.window_event_hook = window_util::handle_window_event;
  b.setup = [steps = std::move(steps)](const platform::AppHandle& app) { return setup(app, steps); };
  b.command_dispatcher = command_dispatcher;
  b.single_instance = on_second_launch;
  return b;
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("korvane %s\n", KORVANE_VERSION);
      return 0;
    }
  }
  // 1. PATH first: before logging, the shell and any other thread.
  path_env::augment_process_path();
  process::ignore_sigpipe();
  keep_free_memory_for_reuse();
  // 2. Logging.
  logging::install();
  logging::info(kAppLog, "starting", {{"version", KORVANE_VERSION}});

  // 3. The shell builder.
  auto builder = make_builder(default_setup_steps());

  // 4. The application context on its own thread.
  auto context = build_context_on_big_stack();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message().c_str());
    return 1;
  }

  // 5. The application.
  auto app = platform::build_application(std::move(builder), std::move(*context));
  if (!app) {
    auto e = std::move(app).error().context("error while building Korvane desktop");
    logging::error(kAppLog, e.chain());
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
  }

  // 6. The event loop.
  int code = (*app)->run(on_run_event);
  // 7. No probe of a scan still under way outlives the app, and no scan
  // work runs once it is going.
  agents::stop_scanning();
  logging::info(kAppLog, "exiting", {{"code", code}});
  return code;
}

}  // namespace korvane
