// Every command of the table through the real dispatcher, each with a valid
// argument set, on a shell that holds the shared states start-up registers.
// A body may fail (there is no backend, no agent tool), but every command must
// answer once, read its arguments, and keep the process alive.
#include <stdlib.h>

#include <filesystem>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "commands/app_state_fixture.hpp"
#include "commands/command_fixture.hpp"
#include "commands/updater_commands.hpp"
#include "commands/window_commands.hpp"
#include "runtime/manager.hpp"
#include "support/git_fixture.hpp"
#include "workbench/pty_terminal.hpp"
#include "workbench/terminal_workbench.hpp"

namespace korvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using korvane::testing::CommandShell;
using korvane::testing::RecordingResponder;
using korvane::testing::ScopedEnv;
using korvane::testing::TempDir;
using testing::AppStateFixture;

// Replaces the window operations with ones that succeed and do nothing, so the window commands can
// answer on a machine without a display.
struct QuietWindows : WindowOps {
  Result<void> show_main_with_resolved_url(const platform::AppHandle&, const std::optional<std::string>&) override {
    return {};
  }
  Result<void> show_main_with_url(const platform::AppHandle&, const std::optional<std::string>&) override { return {}; }
  Result<void> show_supervisor(const platform::AppHandle&) override { return {}; }
  Result<void> open_terminal(const platform::AppHandle&) override { return {}; }
};

// The table calls set_session_token, which would start the daemon if automatic start were on; with
// it off, the daemon waits for start_daemon at the end of the table.
AppConfig offline_config() {
  AppConfig c = AppConfig::defaults();
  c.server_url = "http://127.0.0.1:1";
  c.frontend_url = "http://127.0.0.1:1";
  c.auto_start_daemon = false;  // the daemon runs only when start_daemon asks
  return c;
}

// The parent folders are made first, so a caller can name a file in a folder that does not exist
// yet.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  korvane::testing::write_file(p, text);
}

// A valid argument set of every command but the four pty ones, for the
// folders and the session id given.
std::vector<std::pair<std::string, Value>> valid_calls(const std::string& repo_path, const std::string& dir,
                                                       const std::string& sid) {
  // The order carries state from one call to the next: the custom runtime mine is saved before it
  // is deleted, the token is set before it is cleared, and the entry made is created, renamed to
  // renamed and then deleted under that name. Calls moved apart or sorted would still be answered,
  // but the later ones would meet an error instead of doing their work. The two tab commands pass
  // args as an array, by position.
  return {
      {"runtime_create_session",
       {{"args", {{"runtime_kind", "claude"}, {"workspace_path", repo_path}, {"prompt", "hi"}}}}},
      {"runtime_retry_session", {{"args", {{"session_id", sid}}}}},
      {"runtime_resume_session", {{"args", {{"session_id", sid}}}}},
      {"run_skill", {{"payload", {{"skill", "review"}, {"project_path", repo_path}}}}},
      {"runtime_stop_session", {{"args", {{"session_id", sid}}}}},
      {"runtime_get_session", {{"args", {{"session_id", sid}}}}},
      {"runtime_list_sessions", Value::object()},
      {"runtime_send_input", {{"args", {{"session_id", sid}, {"text", "x"}}}}},
      {"runtime_resolve_approval", {{"args", {{"session_id", sid}, {"request_id", "r"}, {"option_id", "o"}}}}},
      {"runtime_resolve_elicitation", {{"args", {{"session_id", sid}, {"request_id", "r"}, {"value", "no"}}}}},
      {"runtime_read_session_log", {{"args", {{"session_id", sid}}}}},
      {"runtime_attach_terminal", {{"sessionId", sid}}},
      {"runtime_list", Value::object()},
      {"runtime_save_custom_runtime",
       {{"config", {{"kind", "mine"}, {"name", "Mine"}, {"command", "/bin/true"}, {"args", Value::array()}}}}},
      {"runtime_delete_custom_runtime", {{"args", {{"kind", "mine"}}}}},
      {"runtime_list_custom_runtimes", Value::object()},
      {"runtime_set_concurrency", {{"args", {{"kind", "claude"}, {"limit", 2}}}}},
      {"runtime_suggest_model", {{"args", {{"task", "fix a typo"}}}}},
      {"scan_runtimes", Value::object()},
      {"rescan_runtimes", Value::object()},
      {"forget_runtime", {{"args", {{"runtime_id", "rt"}}}}},
      {"runtime_get_notepad", {{"args", {{"session_id", sid}}}}},
      {"runtime_save_notepad_manual_note", {{"args", {{"session_id", sid}, {"content", "note"}}}}},
      {"runtime_get_project_memory", {{"args", {{"project_path", repo_path}}}}},
      {"runtime_list_learned_skills", {{"args", {{"project_path", repo_path}}}}},
      {"list_project_memory", {{"projectId", "p1"}}},
      {"set_session_token", {{"args", {{"token", "kvn_0123456789abcdefghij"}}}}},
      {"clear_session_token", Value::object()},
      {"get_auth_status", Value::object()},
      {"get_session_status", Value::object()},
      {"get_desktop_bootstrap", Value::object()},
      {"set_server_url", {{"serverUrl", "http://127.0.0.1:1"}}},
      {"set_notification_preferences", {{"tier2Minutes", 5}}},
      {"stop_daemon", Value::object()},
      {"get_daemon_status", Value::object()},
      {"get_supervisor_preferences", Value::object()},
      {"update_supervisor_preferences", {{"preferences", {{"auto_start_daemon", false}}}}},
      {"check_for_updates", Value::object()},
      {"install_update", Value::object()},
      {"hook_policy_get", Value::object()},
      {"hook_policy_save", {{"config", Value::object()}}},
      {"ai_policy_get", {{"repoPath", repo_path}}},
      {"ai_policy_save", {{"repoPath", repo_path}, {"config", {{"version", 1}}}}},
      {"install_claude_hooks", Value::object()},
      {"uninstall_claude_hooks", Value::object()},
      {"claude_permissions_get", Value::object()},
      {"claude_permissions_save", {{"permissions", {{"allow", {"Read"}}, {"deny", Value::array()}}}}},
      {"show_online_window", Value::object()},
      {"focus_main_window", Value::object()},
      {"show_supervisor_window", Value::object()},
      {"notify_frontend", {{"event", "page:ping"}, {"payload", {{"n", 1}}}}},
      {"report_bridge_event",
       {{"envelope", {{"version", 1}, {"source", "page"}, {"topic", "t"}, {"action", "a"}, {"timestamp", 1},
                      {"payload", nullptr}}}}},
      {"ext_bridge_status", Value::object()},
      {"terminal_register_tab", {{"args", {"w1", "p1", dir, "manual"}}}},
      {"terminal_unregister_tab", {{"args", {"w1"}}}},
      {"terminal_workbench_load", Value::object()},
      {"terminal_workbench_save", {{"workbench", {{"windows", {{{"id", "w"}, {"cwd", dir}}}}}}}},
      {"fs_read_dir", {{"args", {{"path", dir}}}}},
      {"fs_read_file", {{"args", {{"path", dir + "/note.txt"}}}}},
      {"fs_write_file", {{"args", {{"path", dir + "/note.txt"}, {"content", "changed"}}}}},
      {"fs_create_entry", {{"args", {{"parent", dir}, {"name", "made"}, {"is_dir", true}}}}},
      {"fs_rename_entry", {{"args", {{"path", dir + "/made"}, {"new_name", "renamed"}}}}},
      {"fs_delete_entry", {{"args", {{"path", dir + "/renamed"}, {"recursive", true}}}}},
      {"fs_reveal_in_finder", {{"args", {{"path", dir}}}}},
      {"terminal_pick_directory", Value::object()},
      {"open_terminal_window", Value::object()},
      {"terminal_bind_local_path", {{"args", {{"project_id", "p1"}, {"root_path", dir}}}}},
      {"terminal_list_workspaces", Value::object()},
      {"ide_open", {{"ideId", "code"}, {"path", dir}}},
      {"get_default_ide", Value::object()},
      {"set_default_ide", {{"ideId", "code"}}},
      {"ide_detect", Value::object()},
      {"git_list_worktrees", {{"args", {{"workspace_path", repo_path}}}}},
      {"git_add_worktree", {{"args", {{"workspace_path", repo_path}, {"name", "side"}}}}},
      {"git_remove_worktree", {{"args", {{"workspace_path", repo_path}, {"path", dir + "/no-such-tree"}}}}},
      {"git_checkout", {{"args", {{"workspace_path", repo_path}, {"name", "topic"}, {"create", true}}}}},
      {"git_delete_branch", {{"args", {{"workspace_path", repo_path}, {"name", "no-such-branch"}}}}},
      {"git_list_branches", {{"args", {{"workspace_path", repo_path}}}}},
      {"git_repo_status", {{"args", {{"workspace_path", repo_path}}}}},
      {"git_file_statuses", {{"args", {{"workspace_path", repo_path}}}}},
      {"git_list_prs", {{"args", {{"workspace_path", repo_path}}}}},
      // Last: a run of the daemon goes on in the background.
      {"start_daemon", Value::object()},
  };
}

TEST(AllCommands, EveryCommandAnswersItsValidArguments) {
  AppStateFixture fixture(offline_config());
  // A daemon whose scan finds nothing at once: a rescan answers.
  Daemon::stop_and_wait(fixture.state->daemon);
  // The replacement shares the API client, configuration and session of the fixture, so the
  // commands and the daemon see the same state. It has to be in place before the first command
  // runs, since the bodies reach the daemon through that state.
  Daemon::Options daemon_options;
  daemon_options.executor = fixture.pool.get_executor();
  daemon_options.scan = []() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
    co_return std::vector<agents::DetectedRuntime>{};
  };
  fixture.state->daemon = Daemon::create(fixture.state->api, fixture.state->config, fixture.state->session,
                                         fixture.loop.handle(), nullptr, std::move(daemon_options));
  // Nothing leaves the machine: programs the bodies start are stand-ins, the
  // backend and the release feed are a closed port.
  TempDir bin;
  // Each tool becomes a script that exits with 0. The owner needs execute permission on it, or a
  // search of PATH would pass over it and could find an installed program of the same name.
  for (const char* tool : {"xdg-open", "code", "gh"}) {
    write_text(bin.path() / tool, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin.path() / tool, fs::perms::owner_all);
  }
  // The folder of scripts comes first, so its xdg-open, code and gh win over installed ones;
  // /usr/bin and /bin stay in the path because the test needs the real git and the shell.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  ScopedEnv feed(kUpdaterEndpointEnv, "http://127.0.0.1:1/feed");
  ScopedEnv shell_env("SHELL", "/bin/sh");

  CommandShell shell;
  auto app = shell.app();
  app->manage(fixture.state);
  boost::asio::thread_pool pool(2);
  runtime::RuntimeManager::Options options;
  options.executor = pool.get_executor();
  auto config_dir = fixture.home.path() / ".korvane";
  fs::create_directories(config_dir);
  // new_inner is a coroutine, so it is spawned on the pool and get() blocks until the manager is
  // built, or rethrows if building it failed. The folder it is given is created just before.
  auto manager = boost::asio::co_spawn(pool, runtime::RuntimeManager::new_inner(config_dir, nullptr, options),
                                       boost::asio::use_future)
                     .get();
  app->manage(manager);
  auto ptys = workbench::PtyManager::create();
  app->manage(ptys);
  app->manage(workbench::WorkbenchRegistry::create());
  // The explicit type registers the object as a WindowOps. Deduction would register it as a
  // QuietWindows, a different type from the interface.
  app->manage<WindowOps>(std::make_shared<QuietWindows>());

  TempDir work;
  // git refuses to commit without a name and an email, so they are written to the temporary home
  // before the repository is made.
  korvane::testing::write_git_identity(fixture.home.path());
  fs::create_directories(work.path() / "repo");
  // The repository needs a first commit, because the worktree and branch commands start from HEAD.
  // A failure here stops the test, since the git calls would then all fail for a reason of their
  // own.
  ASSERT_TRUE(korvane::testing::run_sh(work.path() / "repo",
                                       "git init -q && echo a > a.txt && git add a.txt && git commit -qm init"));
  const std::string repo_path = (work.path() / "repo").string();
  const std::string dir = work.path().string();
  write_text(work.path() / "note.txt", "hello");
  // A well-formed id that no step of the test gives to a session. The session commands can
  // therefore answer with an error of their body, which is allowed, but not with a complaint about
  // the argument.
  const std::string sid = "123e4567-e89b-12d3-a456-426614174000";

  std::set<std::string> invoked;
  // Sends one command, waits for its answer and notes the name for the coverage check at the end.
  // An error is accepted unless its text shows that the call failed outside the body's own rules:
  // bad arguments, an unexpected failure, something not registered, a call not allowed or an
  // unknown command.
  auto call = [&](const std::string& name, Value args) {
    SCOPED_TRACE(name);
    invoked.insert(name);
    auto responder = shell.send(name, std::move(args));
    auto answer = responder->wait();
    if (!answer.ok) {
      // An error can be a string or a structured value; the latter is written out as JSON so that
      // the same search works on both.
      std::string text = answer.value.is_string() ? answer.value.get<std::string>() : json::dump(answer.value);
      for (const std::string& bad : {std::string("invalid args"), std::string("failed unexpectedly"),
                                     std::string("is not registered"), std::string("is not allowed"),
                                     platform::command_not_found_text(name)}) {
        EXPECT_EQ(text.find(bad), std::string::npos) << name << ": " << text;
      }
    }
    return answer;
  };

  // The terminal first: its id feeds the other pty commands.
  auto spawned = call("pty_spawn", Value{{"args", {{"cwd", dir}, {"shell", "/bin/sh"}}}});
  // This one has to succeed and not just answer, because the id read from its value is used by the
  // next three calls.
  ASSERT_TRUE(spawned.ok) << json::dump(spawned.value);
  const std::string pty = spawned.value["pty_id"].get<std::string>();
  call("pty_write", Value{{"args", {{"pty_id", pty}, {"data", "ZWNobyBoaQo="}}}});
  call("pty_resize", Value{{"args", {{"pty_id", pty}, {"cols", 100}, {"rows", 30}}}});
  // The kill comes last, so that the write and the resize act on a terminal that is still open.
  call("pty_kill", Value{{"args", {{"pty_id", pty}}}});

  const auto table = valid_calls(repo_path, dir, sid);
  for (const auto& [name, args] : table) call(name, args);

  // The table above and the pty commands cover the whole command table.
  std::set<std::string> all;
  for (const auto& spec : command_specs()) all.emplace(spec.name);
  // Equality works in both directions: a command added to the table without a call here fails, and
  // so does a call whose name is not in the table.
  EXPECT_EQ(invoked, all);
  // The comparison above would not notice a command removed from both sides, but the count does.
  // Adding or removing a command means changing this number too.
  EXPECT_EQ(all.size(), 86u);

  // The shutdown is itself a coroutine on the pool, so it has to finish while the pool's threads
  // still run, before the locals are destroyed.
  boost::asio::co_spawn(pool, manager->shutdown_all(), boost::asio::use_future).get();
}

// A path or an id with a NUL in it would be cut where it is handed on (a
// folder made, a checkout in the enclosing repository): every one of them,
// in every command, is refused before the body runs, naming its key. Free
// text (a prompt, input, a note) is not refused for it.
TEST(AllCommands, EveryPathOrIdWithANulIsRefusedNamingItsKey) {
  AppStateFixture fixture(offline_config());
  CommandShell shell;
  shell.app()->manage(fixture.state);
  shell.app()->manage(workbench::PtyManager::create());
  shell.app()->manage(workbench::WorkbenchRegistry::create());
  const std::string sid = "123e4567-e89b-12d3-a456-426614174000";
  // These folders need not exist: a call with a NUL is to be refused before its body could look at
  // them.
  auto calls = valid_calls("/tmp/repo", "/tmp/dir", sid);
  // The array forms in object form: the names of their fields are the keys.
  calls.push_back({"terminal_register_tab",
                   {{"args", {{"window_id", "w1"}, {"pty_id", "p1"}, {"cwd", "/tmp"}, {"auto", "manual"},
                              {"project_id", "p"}}}}});
  // The array form of this command has the key 0, which the loop skips; the object form brings
  // window_id under the check.
  calls.push_back({"terminal_unregister_tab", {{"args", {{"window_id", "w1"}}}}});
  calls.push_back({"pty_spawn", {{"args", {{"cwd", "/tmp"}, {"shell", "/bin/sh"}}}}});
  calls.push_back({"pty_resize", {{"args", {{"pty_id", "p1"}, {"cols", 80}, {"rows", 24}}}}});
  calls.push_back({"pty_kill", {{"args", {{"pty_id", "p1"}}}}});
  calls.push_back({"pty_write", {{"args", {{"pty_id", "p1"}, {"data", "AA=="}}}}});
  calls.push_back({"terminal_bind_local_path",
                   {{"args", {{"project_id", "p1"}, {"repos", {{{"name", "r"}, {"path", "/tmp/r"}}}}}}}});
  // Text that is not a name of anything: kept as given.
  const std::set<std::string> free_text = {"prompt", "text", "value", "content", "task", "source", "topic",
                                           "action", "allow", "n", "data", "serverUrl", "auto"};
  // These keys are free in the named command alone. The same key name in git_add_worktree or
  // fs_create_entry names a worktree or a file, so putting it in the general set would take those
  // commands out of the check.
  const std::set<std::pair<std::string, std::string>> free_in = {
      {"runtime_save_custom_runtime", "name"},     // a display name
      {"runtime_save_custom_runtime", "command"},  // refused by the definition's own rule
      {"terminal_bind_local_path", "name"}};
  std::size_t refused = 0;
  for (const auto& [name, args] : calls) {
    // Flattening maps the path of each leaf to its value, such as /args/session_id to the id, so
    // nested arguments can be visited without knowing their shape.
    const Value flat = args.flatten();
    for (const auto& [pointer, leaf] : flat.items()) {
      // Numbers and booleans cannot carry a NUL, and neither can a command without arguments.
      if (!leaf.is_string()) continue;
      const std::string key = pointer.substr(pointer.rfind('/') + 1);
      // An element of an array has its index as the last part, as in /args/0, and no name that an
      // error could give. Fields below an index are still visited: /args/repos/0/path ends in
      // path.
      if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0]))) continue;  // an array's element
      Value bad = args;
      // The length is given because a string built from the bare literal would end at the NUL and
      // add nothing. One leaf is changed in each call and the others stay valid, so the key in the
      // error has to be this one.
      bad[Value::json_pointer(pointer)] = leaf.get<std::string>() + std::string("\0x", 2);
      auto answer = shell.invoke(name, bad);
      const std::string text = answer.ok ? "" : answer.value.is_string() ? answer.value.get<std::string>() : "";
      SCOPED_TRACE(name + " " + pointer + ": " + text);
      // A path with a single slash, such as /repoPath, is an argument of the command itself;
      // /args/path has a second one and lies inside an argument.
      const bool top = pointer.find('/', 1) == std::string::npos;
      if (free_text.count(key) || free_in.count({name, key})) {
        // The call may still fail for another reason, since a body can refuse or lack something;
        // what must not appear is the complaint about NUL. A success has an empty text and passes.
        EXPECT_EQ(text.find("must not contain NUL"), std::string::npos);
        continue;
      }
      ++refused;
      ASSERT_FALSE(answer.ok);
      if (top) {
        // For a direct argument the whole text is known. For a nested one the error begins with
        // the outer argument and mentions the inner key later, so the branch below checks the
        // start and the key separately.
        EXPECT_EQ(text, invalid_args_text(key, name, "must not contain NUL"));
      } else {
        EXPECT_NE(text.find("`" + key + "` must not contain NUL"), std::string::npos);
        EXPECT_EQ(text.rfind("invalid args `", 0), 0u);
      }
    }
  }
  // Guards against a loop that passes by checking nothing, for example after the exceptions above
  // have grown too wide.
  EXPECT_GT(refused, 60u);  // every command that names something took part
}

TEST(AllCommands, ProjectPoliciesTakeOnlyAnExistingAbsoluteRepository) {
  korvane::testing::TempHome home;
  CommandShell shell;
  TempDir repo;
  // Each row breaks one rule. A path of spaces counts as empty, a path with .. is refused although
  // it is absolute, and an absolute path with nothing at its end is reported as not being a
  // folder.
  struct Case {
    std::string repo;
    std::string error;
  } cases[] = {
      {"", "repoPath must not be empty"},
      {"  ", "repoPath must not be empty"},
      {"relative/dir", "repoPath must be absolute"},
      {"/", "repoPath must not be the filesystem root"},
      {repo.path().string() + "/../x", "repoPath must not contain `..`"},
      {repo.path().string() + "/missing", "repoPath is not a folder: " + repo.path().string() + "/missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvane::testing::error_text(shell.invoke("ai_policy_get", Value{{"repoPath", c.repo}})), c.error);
    // Saving has to apply the same rules as reading, with the same texts, although its config is
    // valid in each row.
    EXPECT_EQ(korvane::testing::error_text(
                  shell.invoke("ai_policy_save", Value{{"repoPath", c.repo}, {"config", {{"version", 1}}}})),
              c.error);
  }
  EXPECT_FALSE(fs::exists(repo.path() / "missing"));  // nothing made up for it
  EXPECT_TRUE(shell.invoke("ai_policy_save", Value{{"repoPath", repo.path().string()}, {"config", {{"version", 1}}}}).ok);
  auto back = shell.invoke("ai_policy_get", Value{{"repoPath", repo.path().string()}});
  // The save and the read go through separate calls, so the version found here has to have been
  // kept for this repository in between.
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.value["version"], Value(1));
}

}  // namespace
}  // namespace korvane::commands
