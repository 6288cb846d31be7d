// The program's entry: start-up, the event loop and shutdown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/shell.hpp"
#include "core/config.hpp"
#include "core/session.hpp"

namespace korvane {

class ApiClient;
class Daemon;
namespace runtime {
class RuntimeManager;
}
namespace hooks {
struct HookServerState;
}

// Widens PATH, installs logging, builds the desktop shell and runs its loop;
// returns the exit code the loop ended with.
int run(int argc, char** argv);

// The steps of the setup callback, each replaceable (tests record them and
// inject failures). `default_setup_steps` gives the real ones.
struct SetupSteps {
  // Before every other step (the instance is the only one by then).
  std::function<void()> clear_stale_temps;
  std::function<Result<void>(const platform::AppHandle&)> register_autostart;
  std::function<Result<AppConfig>()> load_config;
  std::function<session::SharedSession()> new_session;
  std::function<Result<std::shared_ptr<ApiClient>>(SharedConfig, session::SharedSession)>
      new_api_client;
  // The sessions an earlier run left in tmux reach the shell's pages from
  // the start.
  std::function<std::shared_ptr<runtime::RuntimeManager>(std::shared_ptr<ApiClient>, const platform::AppHandle&)>
      new_runtime_manager;
  std::function<std::shared_ptr<Daemon>(std::shared_ptr<ApiClient>, SharedConfig,
                                        session::SharedSession, platform::AppHandle,
                                        std::shared_ptr<runtime::RuntimeManager>)>
      new_daemon;
  std::function<void(const platform::AppHandle&)> register_state_done;  // after step 7
  std::function<Result<std::string>()> ensure_secret;
  std::function<void(hooks::HookServerState)> spawn_hook_server;
  std::function<Result<void>()> install_hooks;
  std::function<Result<void>(const platform::AppHandle&, std::shared_ptr<Daemon>)> build_tray;
  std::function<void(const platform::AppHandle&, std::shared_ptr<ApiClient>, session::SharedSession)>
      subscribe_deep_links;
  std::function<Result<void>(const platform::AppHandle&)> show_main;
  // After the main window: the agent-tool list of the pages (optional).
  std::function<void(const platform::AppHandle&)> watch_runtimes;
};
SetupSteps default_setup_steps();

// Sends the pages a "runtime" envelope ("updated") each time the scanner's
// cached tool list changes, and starts the first scan in the background.
void watch_runtimes(const platform::AppHandle& app);

// Removes the temporary files that writes of the program's own files left
// behind when the program was killed in the middle of one (beside the
// configuration, the window state, the hook files, the sessions' records,
// the project memories and the agent's settings).
void remove_stale_temp_files();

// The setup step: runs the steps in order; an aborting step's error is
// returned at once.
Result<void> setup(const platform::AppHandle& app, const SetupSteps& steps);

// The run-event handler: on an exit request, shuts the live sessions down.
void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event);
// The single-instance callback: logs the second launch and shows the main
// window.
void on_second_launch(const platform::AppHandle& app, const std::vector<std::string>& argv,
                      const std::string& cwd);

// The shell's application context (identity, windows, tray, deep links,
// assets, page access rules), built in code.
platform::ShellContext build_context();
// The builder with its plugins in order, the hooks and the setup step.
platform::ShellBuilder make_builder(SetupSteps steps);

// Builds the context on a thread with an 8 MiB stack and waits for it.
Result<platform::ShellContext> build_context_on_big_stack();

}  // namespace korvane
