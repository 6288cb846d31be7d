// Registration of the account, daemon, updater, policy and window commands
// with the dispatcher's table.
#include "commands/account_commands.hpp"
#include "commands/daemon_commands.hpp"
#include "commands/memory_commands.hpp"
#include "commands/policy_commands.hpp"
#include "commands/updater_commands.hpp"
#include "commands/window_commands.hpp"

#include <stdlib.h>

#include "base/async.hpp"

namespace korvane::commands {

namespace {

using boost::asio::awaitable;

// A body of no arguments that only needs `AppState`.
template <class F>
AsyncBody state_body(F f) {
  // The coroutine's captures live in the closure, not in its frame, so the closure must outlive
  // the running coroutine. `run_async` provides for that by keeping its own copy of the body as a
  // by-value parameter.
  return [f](Call call) -> awaitable<Reply> {
    auto state = call.state<AppState>();
    // Without a registered `AppState` the wrapped body never starts, so `f` can use its pointer
    // without a null check.
    if (!state) co_return fail(std::move(state).error());
    // `f` gets `call` by reference. The reference stays valid across every suspension in `f`,
    // because `call` sits in this frame and this frame waits here until `f` is done.
    co_return co_await f(call, std::move(*state));
  };
}

// Blocking file work of a task runs on the blocking pool.
template <class F>
awaitable<Reply> blocking(F f) {
  // Named locals: g++ 12 destroys the captures of a lambda made inside a
  // co_await expression twice.
  auto job = [f]() -> Reply { return f(); };
  // `job` owns a copy of `f`, so the work on the other thread does not reach back into this frame
  // for its captures.
  auto op = async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

// The repository of a project policy: an absolute folder that exists (a
// policy is never saved into folders made up for it).
Result<std::string> repo_path_arg(const Call& call) {
  auto raw = call.arg<json::PathOrId>("repoPath");
  if (!raw) return fail(std::move(raw).error());
  // The argument passes through two checks in turn: first its form as a folder argument, then its
  // presence on disk. Only a path that passed the first reaches the file system.
  auto repo = validate_folder_argument(*raw, "repoPath");
  if (!repo) return fail(std::move(repo).error());
  std::error_code ec;
  // The overload with `ec` gives false on a lookup error where the other one would throw. A
  // missing path, a plain file and a failed lookup therefore all end in this one error text.
  if (!std::filesystem::is_directory(*repo, ec)) return failf("repoPath is not a folder: {}", excerpt(*repo));
  return repo;
}

}  // namespace

void register_policy_commands(CommandTable& table) {
  table.add("hook_policy_get", [](Call) -> awaitable<Reply> {
    // This lambda captures nothing, so it can stand inside the co_await expression; the bodies
    // below that capture a path or a config need a named local first.
    co_return co_await blocking([] { return to_reply(hook_policy_get()); });
  });
  table.add("hook_policy_save", [](Call call) -> awaitable<Reply> {
    // Missing keys come from the built-in policy, not from empty values.
    auto raw = call.arg<json::Value>("config");
    if (!raw) co_return fail(std::move(raw).error());
    // The config is taken as a raw tree and parsed here from its text, rather than through
    // `call.arg` with a typed codec, so that the policy parser decides how missing keys are
    // filled.
    auto config = hooks::hook_policy::parse(json::dump(*raw));
    // `call.arg` would have wrapped a codec error itself; this parse happens outside it, so the
    // same wrapping is done by hand. The page reads "invalid args `config` for command
    // `hook_policy_save`: " and then the parser's reason.
    if (!config) co_return fail(invalid_args_text("config", call.name(), config.error().message()));
    // Named first: g++ 12 destroys the captures of a lambda made inside a
    // co_await expression twice.
    auto job = [c = std::move(*config)] { return hook_policy_save(c); };
    auto op = async::run_blocking(std::move(job));
    auto saved = co_await std::move(op);
    // The person learns where their rules that did not parse went: here once,
    // and in the answer.
    if (saved && *saved) tell_kept_aside(call.app(), "The hook policy", (*saved)->kept_aside);
    co_return to_reply(std::move(saved));
  });
  table.add("ai_policy_get", [](Call call) -> awaitable<Reply> {
    // The folder check comes before any policy work, so a bad `repoPath` is answered without
    // queuing a job.
    auto repo = repo_path_arg(call);
    if (!repo) co_return fail(std::move(repo).error());
    // The path is moved into the job, which then owns it while it runs on another thread.
    auto job = [r = std::move(*repo)] { return to_reply(ai_policy_get(r)); };
    auto op = blocking(std::move(job));
    co_return co_await std::move(op);
  });
  table.add("ai_policy_save", [](Call call) -> awaitable<Reply> {
    auto repo = repo_path_arg(call);
    if (!repo) co_return fail(std::move(repo).error());
    // `repoPath` is checked before `config` is read, so when both are wrong the page hears about
    // the folder only.
    auto config = call.arg<hooks::AiPolicyConfig>("config");
    if (!config) co_return fail(std::move(config).error());
    auto job = [r = std::move(*repo), c = std::move(*config)] { return to_reply(ai_policy_save(r, c)); };
    auto op = blocking(std::move(job));
    co_return co_await std::move(op);
  });
  table.add("install_claude_hooks", [](Call) -> awaitable<Reply> {
    co_return co_await blocking([] { return to_reply(install_claude_hooks()); });
  });
  table.add("uninstall_claude_hooks", [](Call) -> awaitable<Reply> {
    co_return co_await blocking([] { return to_reply(uninstall_claude_hooks()); });
  });
  // The two permission commands are marked `Runs::Sync` in the spec table, so they must go through
  // `add_sync`; `add` would refuse them. They run to the end on the thread that delivered the
  // invocation.
  table.add_sync("claude_permissions_get", [](Call) -> Reply { return to_reply(claude_permissions_get()); });
  table.add_sync("claude_permissions_save", [](Call call) -> Reply {
    auto permissions = call.arg<ClaudePermissionsUpdate>("permissions");
    if (!permissions) return fail(std::move(permissions).error());
    return to_reply(claude_permissions_save(*permissions));
  });
}

void register_window_commands(CommandTable& table) {
  table.add("show_online_window", state_body([](const Call& call, std::shared_ptr<AppState> state) -> awaitable<Reply> {
    // `call.app()` is a reference into the `Call` held by the `state_body` frame, which lasts
    // until this coroutine has finished.
    co_return to_reply(co_await show_online_window(call.app(), std::move(state)));
  }));
  table.add("focus_main_window",
            [](Call call) -> awaitable<Reply> { co_return to_reply(focus_main_window(call.app())); });
  table.add("show_supervisor_window",
            [](Call call) -> awaitable<Reply> { co_return to_reply(show_supervisor_window(call.app())); });
  table.add("notify_frontend", [](Call call) -> awaitable<Reply> {
    auto event = call.arg<json::PathOrId>("event");
    if (!event) co_return fail(std::move(event).error());
    // The payload may be any JSON value. An explicit null is passed on as a null, while an absent
    // `payload` key fails with the missing-key text.
    auto payload = call.arg<json::Value>("payload");
    if (!payload) co_return fail(std::move(payload).error());
    co_return to_reply(notify_frontend(call.app(), *event, *payload));
  });
  table.add("report_bridge_event", [](Call call) -> awaitable<Reply> {
    auto envelope = call.arg<BridgeEnvelope>("envelope");
    if (!envelope) co_return fail(std::move(envelope).error());
    report_bridge_event(call.app(), *envelope);
    // This body has no result of its own to send, but the page still needs an answer to its call,
    // so it gets null.
    co_return json::Value(nullptr);
  });
  table.add("ext_bridge_status", [](Call) -> awaitable<Reply> {
    co_return co_await blocking([] { return to_reply(ext_bridge_status()); });
  });
}

void register_account_commands(CommandTable& table) {
  table.add("set_session_token", [](Call call) -> awaitable<Reply> {
    // The state is fetched before the arguments are read, so with no registered state the page
    // gets that error whatever it sent.
    auto state = call.state<AppState>();
    if (!state) co_return fail(std::move(state).error());
    auto args = call.arg<SetSessionTokenArgs>("args");
    if (!args) co_return fail(std::move(args).error());
    // The app handle, the state and the arguments are separate objects, so the two moves do not
    // disturb each other in whatever order the call's arguments are evaluated.
    co_return to_reply(co_await set_session_token(call.app(), std::move(*state), std::move(*args)));
  });
  table.add("clear_session_token", state_body([](const Call& call, std::shared_ptr<AppState> s) -> awaitable<Reply> {
    // The null goes out only after the clearing has been awaited to its end.
    co_await clear_session_token(call.app(), std::move(s));
    co_return json::Value(nullptr);
  }));
  table.add("get_auth_status", state_body([](const Call&, std::shared_ptr<AppState> s) -> awaitable<Reply> {
    // The value is written directly, with no error branch as in `to_reply`. An exception thrown on
    // the way is caught in `run_async` and becomes an error reply.
    co_return ReplyBody::of(co_await get_auth_status(std::move(s)));
  }));
  table.add("get_session_status", state_body([](const Call&, std::shared_ptr<AppState> s) -> awaitable<Reply> {
    co_return ReplyBody::of(co_await get_session_status(std::move(s)));
  }));
  table.add("get_desktop_bootstrap", state_body([](const Call&, std::shared_ptr<AppState> s) -> awaitable<Reply> {
    co_return ReplyBody::of(co_await get_desktop_bootstrap(std::move(s)));
  }));
  table.add("set_server_url", [](Call call) -> awaitable<Reply> {
    auto state = call.state<AppState>();
    if (!state) co_return fail(std::move(state).error());
    auto url = call.arg<std::string>("serverUrl");
    if (!url) co_return fail(std::move(url).error());
    // `to_reply` carries a failure of the call to the page as an error, in the form the spec table
    // gives for this command.
    co_return to_reply(co_await set_server_url(call.app(), std::move(*state), std::move(*url)));
  });
  table.add("set_notification_preferences", [](Call call) -> awaitable<Reply> {
    auto state = call.state<AppState>();
    if (!state) co_return fail(std::move(state).error());
    auto minutes = call.arg<std::int64_t>("tier2Minutes");
    if (!minutes) co_return fail(std::move(minutes).error());
    co_return to_reply(co_await set_notification_preferences(std::move(*state), *minutes));
  });
}

void register_daemon_commands(CommandTable& table) {
  table.add("start_daemon", state_body([](const Call&, std::shared_ptr<AppState> s) -> awaitable<Reply> {
    // Nothing is awaited here: the null tells the page that the call returned. `s` keeps the
    // shared state alive while the reference is in use.
    start_daemon(*s);
    co_return json::Value(nullptr);
  }));
  table.add("stop_daemon", state_body([](const Call&, std::shared_ptr<AppState> s) -> awaitable<Reply> {
    stop_daemon(*s);
    co_return json::Value(nullptr);
  }));
  table.add("get_daemon_status", state_body([](const Call&, std::shared_ptr<AppState> s) -> awaitable<Reply> {
    co_return ReplyBody::of(get_daemon_status(*s));
  }));
  table.add("get_supervisor_preferences",
            state_body([](const Call&, std::shared_ptr<AppState> s) -> awaitable<Reply> {
              // Unlike the status above, the preferences are awaited, so the share of the state is
              // moved into the call and kept for as long as that takes.
              co_return ReplyBody::of(co_await get_supervisor_preferences(std::move(s)));
            }));
  table.add("update_supervisor_preferences", [](Call call) -> awaitable<Reply> {
    auto state = call.state<AppState>();
    if (!state) co_return fail(std::move(state).error());
    // The update is read in full before anything is changed, so a malformed `preferences` value
    // leaves the stored ones untouched.
    auto update = call.arg<SupervisorPreferencesUpdate>("preferences");
    if (!update) co_return fail(std::move(update).error());
    co_return to_reply(co_await update_supervisor_preferences(call.app(), std::move(*state), std::move(*update)));
  });
}

void register_updater_commands(CommandTable& table) {
  // The updater commands need just the app handle, so they also work when no `AppState` is
  // registered.
  table.add("check_for_updates",
            [](Call call) -> awaitable<Reply> { co_return to_reply(co_await check_for_updates(call.app())); });
  table.add("install_update",
            [](Call call) -> awaitable<Reply> { co_return to_reply(co_await install_update(call.app())); });
}

}  // namespace korvane::commands
