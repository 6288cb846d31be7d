/*
 * Implements the page commands for terminals, files, workspaces, IDEs and the saved layout, and
 * enters them in the command table. The functions in the upper part take typed arguments; most
 * pack them into a job, run it on the blocking pool and await the outcome, so that slow file or
 * process work does not hold the coroutine's thread. The table bodies in the lower part look up
 * shared states, decode the page's arguments, stop at the first error and turn the function's
 * result into a reply. Jobs own what they use, because they run on another thread.
 */
#include "commands/workbench_commands.hpp"

#include <utility>

#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "commands/window_commands.hpp"
#include "core/config.hpp"
#include "hooks/hook_decision.hpp"

namespace korvane::commands {

namespace fs = std::filesystem;
namespace fx = workbench::fs_explorer;
using boost::asio::awaitable;

namespace {

// A given directory is used as it is, without asking `AppConfig`, so only the default lookup can
// fail.
Result<fs::path> resolve_config_dir(const std::optional<fs::path>& given) {
  if (given) return *given;
  return AppConfig::config_dir();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tab registry.

void terminal_register_tab(workbench::WorkbenchRegistry& registry, RegisterTabArgs args) {
  // The entry takes its strings out of `args`, while `cwd` is passed separately from it. The
  // window id stored here is the key by which `terminal_unregister_tab` later removes the tab.
  registry.register_tab(args.cwd, workbench::TabEntry{std::move(args.window_id), std::move(args.pty_id),
                                                      std::move(args.project_id), args.auto_mode});
}

// There is no result, so the caller does not learn whether a tab with this window id was
// registered.
void terminal_unregister_tab(workbench::WorkbenchRegistry& registry, const UnregisterTabArgs& args) {
  registry.remove_tab(args.window_id);
}

// ---------------------------------------------------------------------------
// The saved layout.

awaitable<Result<workbench::WorkbenchState>> terminal_workbench_load(std::optional<fs::path> config_dir) {
  // The directory is settled before the job is made, so a failed lookup ends the call without
  // using a pool thread.
  auto dir = resolve_config_dir(config_dir);
  if (!dir) co_return fail(std::move(dir).error());
  // The path is moved into the job, which then refers to nothing in this coroutine. Job, operation
  // and result are separate named locals here and in the functions below; joining them into one
  // co_await expression would bring back the double destruction described at the registration
  // part.
  auto job = [d = std::move(*dir)] { return workbench::load_state(d); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> terminal_workbench_save(workbench::WorkbenchState workbench,
                                                std::optional<fs::path> config_dir) {
  auto dir = resolve_config_dir(config_dir);
  if (!dir) co_return fail(std::move(dir).error());
  // The whole layout moves into the job along with the path, so the pool thread works on its own
  // copy and no lock is needed.
  auto job = [d = std::move(*dir), w = std::move(workbench)] { return workbench::save_state(d, w); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

// ---------------------------------------------------------------------------
// Pseudo-terminals.

namespace {
// Terminal starts (a fork, an exec, a wait for the shell to be under way)
// hold a few of the blocking pool's threads at most: a page that opens
// hundreds at once leaves the others to every other call.
async::BlockingLane& pty_starts() {
  // Created on first use and deliberately not deleted: no destructor runs at exit while a start
  // may still hold the lane. With a limit of 4, ten starts at once mean four running and six
  // waiting.
  static auto* lane = new async::BlockingLane(4);
  return *lane;
}
}  // namespace

awaitable<Result<PtySpawnResult>> pty_spawn(std::shared_ptr<PageEmitter> app,
                                            std::shared_ptr<workbench::PtyManager> manager, PtySpawnArgs args) {
  // `mutable` is needed because running the job moves `app` out of it, which also means the job
  // can run only once. The captured `manager` is a shared pointer of its own, keeping the manager
  // alive for as long as the start takes.
  auto job = [app = std::move(app), manager, a = std::move(args)]() mutable {
    return manager->spawn(std::move(app), a.shell, a.cwd, a.env);
  };
  auto op = async::run_blocking(pty_starts(), std::move(job));
  auto id = co_await std::move(op);
  // A failed start is passed on with its own error; only a successful one is wrapped into the
  // result record.
  if (!id) co_return fail(std::move(id).error());
  co_return PtySpawnResult{std::move(*id)};
}

awaitable<Result<void>> pty_write(std::shared_ptr<workbench::PtyManager> manager, PtyWriteArgs args) {
  // The payload is decoded in full before the manager is called, so malformed base64 writes
  // nothing to the terminal rather than the part before the mistake.
  auto bytes = workbench::base64_decode(args.data);
  if (!bytes) co_return failf("invalid base64 pty payload: {}", bytes.error().message());
  // Queued for the terminal's own thread: no pool thread waits on a
  // program that does not read.
  co_return manager->write(args.pty_id, *bytes);
}

awaitable<Result<void>> pty_resize(std::shared_ptr<workbench::PtyManager> manager, PtyResizeArgs args) {
  // The manager takes rows before columns; swapping the two would still compile if their types
  // match.
  auto job = [manager, a = std::move(args)] { return manager->resize(a.pty_id, a.rows, a.cols); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> pty_kill(std::shared_ptr<workbench::PtyManager> manager, PtyKillArgs args) {
  // Uses the general pool, not the lane of `pty_starts`, so a kill does not have to queue behind
  // terminals that are still starting.
  auto job = [manager, id = std::move(args.pty_id)] { return manager->kill(id); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

// ---------------------------------------------------------------------------
// File explorer.

awaitable<Result<std::vector<fx::FsEntry>>> fs_read_dir(FsPathArgs args) {
  // The explorer's answer, entries or error, goes back unchanged. The same holds for the file
  // commands below, which add only the move to a pool thread.
  auto job = [a = std::move(args)] { return fx::read_dir(a.path); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<std::string>> fs_read_file(FsPathArgs args) {
  auto job = [a = std::move(args)] { return fx::read_file(a.path); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> fs_write_file(FsWriteFileArgs args) {
  // Path and content both live in the job, so the text stays valid until the write has finished,
  // however long it waits for a thread.
  auto job = [a = std::move(args)] { return fx::write_file(a.path, a.content); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> fs_create_entry(FsCreateEntryArgs args) {
  // Parent and name are handed over separately; joining them is left to `create_entry`, as is
  // refusing a name it does not accept.
  auto job = [a = std::move(args)] { return fx::create_entry(a.parent, a.name, a.is_dir); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> fs_rename_entry(FsRenameEntryArgs args) {
  // `path` is the present full location, whereas `new_name` is passed on apart from it and is not
  // combined with the parent here.
  auto job = [a = std::move(args)] { return fx::rename_entry(a.path, a.new_name); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> fs_delete_entry(FsDeleteEntryArgs args) {
  // The caller's `recursive` choice is passed on as given; no default is chosen here.
  auto job = [a = std::move(args)] { return fx::delete_entry(a.path, a.recursive); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> fs_reveal_in_finder(FsPathArgs args) {
  auto job = [a = std::move(args)] { return fx::reveal_in_finder(a.path); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

// ---------------------------------------------------------------------------
// Terminal window, folder picker, backend workspaces.

awaitable<Result<std::optional<std::string>>> terminal_pick_directory(platform::AppHandle app) {
  // A one-shot channel: the dialog's callback holds the only sender, so a
  // callback dropped without an answer ends the stream.
  auto [tx, rx] = async::bounded<Result<std::vector<std::string>>>(1);
  platform::FileDialogOptions options;
  options.directory = true;
  // `try_send` does not wait, so the thread that delivers the answer is not held up. One slot is
  // enough for the single answer. The lambda is `mutable` because sending changes the captured
  // sender.
  app->open_file_dialog(options, [tx = std::move(tx)](Result<std::vector<std::string>> answer) mutable {
    tx.try_send(std::move(answer));
  });
  // Two layers come back: the outer one tells whether an answer arrived at all, the inner one
  // whether the dialog succeeded. They must be tested in that order before `**answer` reaches the
  // paths.
  auto answer = co_await rx.recv();
  if (!answer) co_return fail("channel closed");
  if (!*answer) co_return fail(std::move(*answer).error());
  const auto& paths = **answer;
  // No path, or an empty first one, is a success without a value, so the page can tell it from a
  // failed dialog. With "/a" and "/b" the answer is "/a".
  if (paths.empty() || paths.front().empty()) co_return std::optional<std::string>();
  // A Linux path may hold any bytes, but JSON text must be UTF-8. For a name that is not valid
  // UTF-8 the returned text therefore differs from the name on disk.
  co_return std::optional<std::string>(json::sanitize_utf8(paths.front()));
}

// The opener runs directly in this coroutine and not on the pool. The table body supplies one that
// calls `WindowOps::open_terminal`.
awaitable<Result<void>> open_terminal_window(platform::AppHandle app, TerminalWindowOpener opener) {
  co_return opener(app);
}

awaitable<Result<std::vector<backend::LocalWorkspaceProject>>> terminal_list_workspaces(
    std::shared_ptr<AppState> state) {
  // `state` must not be null here; the table body returns earlier when it is not registered. The
  // job takes only the `api` handle, not the whole state.
  auto job = [api = state->api] { return api->list_local_workspaces(); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<void>> terminal_bind_local_path(std::shared_ptr<AppState> state, BindLocalPathArgs args) {
  // The request is built before the job and takes two members of `args`; the project id is moved
  // out separately afterwards, so no member is used twice.
  backend::UpsertLocalPathRequest body{std::move(args.root_path), std::move(args.repos)};
  auto job = [api = state->api, id = std::move(args.project_id), b = std::move(body)] {
    return api->upsert_local_path(id, b);
  };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

// ---------------------------------------------------------------------------
// IDEs.

std::vector<workbench::ide_launcher::IdeInfo> ide_detect() { return workbench::ide_launcher::detect(); }

awaitable<Result<void>> ide_open(std::string ide_id, std::string path) {
  // Id and path are moved into the job because the launcher runs on a pool thread, after this
  // function may have been suspended.
  auto job = [id = std::move(ide_id), p = std::move(path)] { return workbench::ide_launcher::open_in_ide(id, p); };
  auto op = async::run_blocking(std::move(job));
  auto result = co_await std::move(op);
  co_return result;
}

awaitable<Result<std::optional<std::string>>> get_default_ide() {
  // The configuration is read from its file and not from the shared copy, so the command also
  // works when no `AppState` is registered.
  auto load = [] { return AppConfig::load_sync(); };
  auto load_op = async::run_blocking(std::move(load));
  auto config = co_await std::move(load_op);
  if (!config) co_return fail(std::move(config).error());
  // A saved choice wins and skips the search. It is returned even if that IDE would no longer be
  // detected.
  if (config->default_ide) co_return config->default_ide;
  auto search = [] { return workbench::ide_launcher::detect(); };
  auto search_op = async::run_blocking(std::move(search));
  auto found = co_await std::move(search_op);
  // Finding no IDE is a normal answer without a value, not an error.
  if (found.empty()) co_return std::optional<std::string>();
  // The first detected IDE serves as the fallback. It is not saved, so a later call searches again
  // and may answer differently.
  co_return std::optional<std::string>(found.front().id);
}

awaitable<Result<void>> set_default_ide(std::optional<std::string> ide_id, std::shared_ptr<AppState> state) {
  // `ide_id` is copied into the job, not moved, since it is needed again below for the shared
  // copy. Loading the file first and changing one field keeps its other settings; an empty
  // `ide_id` clears the saved choice.
  auto job = [ide_id]() -> Result<void> {
    auto config = AppConfig::load_sync();
    if (!config) return fail(std::move(config).error());
    config->default_ide = ide_id;
    return AppConfig::save_sync(*config);
  };
  auto op = async::run_blocking(std::move(job));
  auto saved = co_await std::move(op);
  // The file comes first: when saving fails, the shared copy is left as it was and the two do not
  // drift apart.
  if (!saved) co_return saved;
  // The shared copy is saved whole by other commands: it keeps the choice.
  if (state && state->config) {
    // Only this one field is set, so other values in the shared copy stay. `settings` ends with
    // the block, before the reply is made.
    auto settings = co_await state->config->write();
    settings->default_ide = std::move(ide_id);
  }
  co_return Result<void>{};
}

}  // namespace korvane::commands

// ---------------------------------------------------------------------------
// Registration. Each body takes its shared states, then reads its arguments
// in the table's order, then runs. Named locals around every co_await: g++ 12
// destroys temporaries of a co_await expression twice.

namespace korvane::commands {

namespace {

// A body of one record argument under `key` and no shared state.
template <class Args, class F>
AsyncBody record_body(std::string_view key, F f) {
  // `key` is a view and is stored without its text, so it must refer to something that outlives
  // the table, such as the literals used below. The lambda is a coroutine whose captures stay in
  // the closure, so the stored body must also outlive a running call.
  return [key, f](Call call) -> awaitable<Reply> {
    auto args = call.arg<Args>(key);
    if (!args) co_return fail(std::move(args).error());
    auto op = f(std::move(*args));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  };
}

// A body of the pseudo-terminal manager and the record under "args".
template <class Args, class F>
AsyncBody pty_body(F f) {
  return [f](Call call) -> awaitable<Reply> {
    // The state is looked up before the arguments are read: if both are missing, the page is told
    // about the state. On success the shared pointer moves into the operation and keeps the
    // manager alive there.
    auto manager = call.state<workbench::PtyManager>();
    if (!manager) co_return fail(std::move(manager).error());
    auto args = call.arg<Args>("args");
    if (!args) co_return fail(std::move(args).error());
    auto op = f(std::move(*manager), std::move(*args));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  };
}

}  // namespace

// The names and argument keys are what the pages send, so changing one here means changing the
// callers too. States are looked up inside the bodies at each call, not now, so they may be
// registered after this function has run.
void register_workbench_commands(CommandTable& table) {
  // The tab registry.
  table.add("terminal_register_tab", [](Call call) -> awaitable<Reply> {
    auto registry = call.state<workbench::WorkbenchRegistry>();
    if (!registry) co_return fail(std::move(registry).error());
    auto args = call.arg<RegisterTabArgs>("args");
    if (!args) co_return fail(std::move(args).error());
    // The directory is copied first because the next call moves `args` away, and the check further
    // down still needs it.
    std::string cwd = args->cwd;
    terminal_register_tab(**registry, std::move(*args));
    // A terminal session starts here: project settings of the Claude CLI
    // that would switch the hook gate off are reported, not silently obeyed.
    auto app = call.app();
    auto check = [app, cwd = std::move(cwd)] { return hooks::hook_server::check_project_overrides(app, cwd); };
    auto op = async::run_blocking(std::move(check));
    // The reply waits until the check has finished. The tab is already registered by then and
    // stays so whatever the check finds; the page gets null.
    co_await std::move(op);
    co_return json::Value(nullptr);
  });
  table.add("terminal_unregister_tab", [](Call call) -> awaitable<Reply> {
    auto registry = call.state<workbench::WorkbenchRegistry>();
    if (!registry) co_return fail(std::move(registry).error());
    auto args = call.arg<UnregisterTabArgs>("args");
    if (!args) co_return fail(std::move(args).error());
    terminal_unregister_tab(**registry, *args);
    co_return json::Value(nullptr);
  });

  // The saved layout.
  table.add("terminal_workbench_load", [](Call) -> awaitable<Reply> {
    // No directory is given, so the layout is read from the application's configuration directory.
    auto op = terminal_workbench_load();
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  // This record is the layout itself and sits under "workbench", unlike most others here, which
  // are under "args".
  table.add("terminal_workbench_save", record_body<workbench::WorkbenchState>("workbench", [](auto w) {
              return terminal_workbench_save(std::move(w));
            }));

  // Pseudo-terminals.
  table.add("pty_spawn", [](Call call) -> awaitable<Reply> {
    auto manager = call.state<workbench::PtyManager>();
    if (!manager) co_return fail(std::move(manager).error());
    auto args = call.arg<PtySpawnArgs>("args");
    if (!args) co_return fail(std::move(args).error());
    // The shell handle is passed on as a `PageEmitter`, which is all the manager asks for. This
    // third argument is why the command has its own body instead of using `pty_body`.
    std::shared_ptr<PageEmitter> pages = call.app();
    auto op = pty_spawn(std::move(pages), std::move(*manager), std::move(*args));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  table.add("pty_write", pty_body<PtyWriteArgs>([](auto m, auto a) { return pty_write(std::move(m), std::move(a)); }));
  table.add("pty_resize",
            pty_body<PtyResizeArgs>([](auto m, auto a) { return pty_resize(std::move(m), std::move(a)); }));
  table.add("pty_kill", pty_body<PtyKillArgs>([](auto m, auto a) { return pty_kill(std::move(m), std::move(a)); }));

  // The file explorer.
  table.add("fs_read_dir", record_body<FsPathArgs>("args", [](auto a) { return fs_read_dir(std::move(a)); }));
  table.add("fs_read_file", record_body<FsPathArgs>("args", [](auto a) { return fs_read_file(std::move(a)); }));
  table.add("fs_write_file", record_body<FsWriteFileArgs>("args", [](auto a) { return fs_write_file(std::move(a)); }));
  table.add("fs_create_entry",
            record_body<FsCreateEntryArgs>("args", [](auto a) { return fs_create_entry(std::move(a)); }));
  table.add("fs_rename_entry",
            record_body<FsRenameEntryArgs>("args", [](auto a) { return fs_rename_entry(std::move(a)); }));
  table.add("fs_delete_entry",
            record_body<FsDeleteEntryArgs>("args", [](auto a) { return fs_delete_entry(std::move(a)); }));
  table.add("fs_reveal_in_finder",
            record_body<FsPathArgs>("args", [](auto a) { return fs_reveal_in_finder(std::move(a)); }));

  // The terminal window, the folder picker and the backend's workspaces.
  table.add("terminal_pick_directory", [](Call call) -> awaitable<Reply> {
    // Takes no arguments from the page; a dialog closed without a choice becomes a successful
    // reply without a value.
    auto op = terminal_pick_directory(call.app());
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  table.add("open_terminal_window", [](Call call) -> awaitable<Reply> {
    auto ops = call.state<WindowOps>();
    if (!ops) co_return fail(std::move(ops).error());
    // The opener holds its own shared pointer to the window operations, so they stay alive until
    // the opener is destroyed.
    TerminalWindowOpener opener = [ops = *ops](const platform::AppHandle& app) { return ops->open_terminal(app); };
    auto op = open_terminal_window(call.app(), std::move(opener));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  table.add("terminal_bind_local_path", [](Call call) -> awaitable<Reply> {
    auto state = call.state<AppState>();
    if (!state) co_return fail(std::move(state).error());
    auto args = call.arg<BindLocalPathArgs>("args");
    if (!args) co_return fail(std::move(args).error());
    // The shared pointer itself is moved in, so the state lives at least as long as the operation
    // that uses it.
    auto op = terminal_bind_local_path(std::move(*state), std::move(*args));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  table.add("terminal_list_workspaces", [](Call call) -> awaitable<Reply> {
    auto state = call.state<AppState>();
    if (!state) co_return fail(std::move(state).error());
    auto op = terminal_list_workspaces(std::move(*state));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });

  // IDEs.
  table.add("ide_open", [](Call call) -> awaitable<Reply> {
    // The two values are separate arguments, not members of an "args" record. With both unusable,
    // the error for "ideId" is the one reported.
    auto id = call.arg<json::PathOrId>("ideId");
    if (!id) co_return fail(std::move(id).error());
    auto path = call.arg<json::PathOrId>("path");
    if (!path) co_return fail(std::move(path).error());
    auto op = ide_open(std::move(*id), std::move(*path));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  table.add("get_default_ide", [](Call) -> awaitable<Reply> {
    auto op = get_default_ide();
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  table.add("set_default_ide", [](Call call) -> awaitable<Reply> {
    // An absent id is valid and clears the saved default; only one that is present but unreadable
    // is refused.
    auto id = call.optional_arg<json::PathOrId>("ideId");
    if (!id) co_return fail(std::move(id).error());
    // Not a state of this command: the shared configuration only follows
    // the file when start-up has registered it.
    std::shared_ptr<AppState> state = call.app() ? call.app()->state<AppState>() : nullptr;
    // `state` may be null here, in which case only the file is changed.
    auto op = set_default_ide(std::move(*id), std::move(state));
    auto result = co_await std::move(op);
    co_return to_reply(std::move(result));
  });
  table.add_sync("ide_detect", [](Call) -> Reply {
    // Detection yields a plain list and cannot report failure, so it is wrapped in a successful
    // `Result` to go through the same `to_reply` as the others.
    return to_reply(Result<std::vector<workbench::ide_launcher::IdeInfo>>(ide_detect()));
  });
}

}  // namespace korvane::commands
