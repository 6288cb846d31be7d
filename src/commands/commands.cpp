/*
 * Takes each invocation from a page, decides whether that page may make it, runs the command's
 * body and sends back one answer. A fixed spec table gives every command its mode, error form and
 * permitted callers; the modules' bodies are attached to it once, on first use, and a name outside
 * it cannot be registered. An invocation is looked up by name, then checked against the page's
 * origin, and only then run, either in place or as a task on the shared runtime. Both ways end in
 * the same answering step, which turns an error or a caught exception into a rejection. The
 * responder has to be copied out before the invocation is moved into the body, or there would be
 * nothing left to answer with.
 */
#include "commands/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "backend/api_error.hpp"
#include "base/async.hpp"
#include "base/logging.hpp"
#include "platform/page_access.hpp"
#include "commands/runtime_commands.hpp"
#include "commands/session_commands.hpp"
#include "core/startup_state.hpp"

namespace korvane {

// The first call builds the table, later ones reuse it. False tells the shell that no body is
// registered under the name and that the responder has not been used.
bool command_dispatcher(const platform::AppHandle& app, platform::Invocation invocation) {
  return commands::dispatch(commands::builtin_commands(), app, std::move(invocation));
}

}  // namespace korvane

namespace korvane::commands {

namespace {

constexpr std::string_view kCommandsLog = "commands";

// A start that fails says why: the commands that start a session send the
// whole chain ("spawning runtime claude: No such file or directory"), not
// the outermost word alone.
constexpr std::array<CommandSpec, 86> kSpecs{{
    {"runtime_create_session", Runs::Async, ErrorForm::Chain, Callers::Pages},
    {"runtime_retry_session", Runs::Async, ErrorForm::Chain, Callers::Pages},
    {"runtime_resume_session", Runs::Async, ErrorForm::Chain, Callers::Pages},
    {"run_skill", Runs::Async, ErrorForm::Chain, Callers::Pages},
    {"runtime_stop_session", Runs::Async, ErrorForm::Chain, Callers::Pages},
    {"runtime_get_session", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_list_sessions", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_send_input", Runs::Async, ErrorForm::Chain, Callers::Pages},
    {"runtime_resolve_approval", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_resolve_elicitation", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_read_session_log", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_attach_terminal", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_list", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_save_custom_runtime", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_delete_custom_runtime", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_list_custom_runtimes", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_set_concurrency", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_suggest_model", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"scan_runtimes", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"rescan_runtimes", Runs::Async, ErrorForm::Chain, Callers::Pages},
    {"forget_runtime", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_get_notepad", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_save_notepad_manual_note", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_get_project_memory", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"runtime_list_learned_skills", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"list_project_memory", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"set_session_token", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"clear_session_token", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"get_auth_status", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"get_session_status", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"get_desktop_bootstrap", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"set_server_url", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"set_notification_preferences", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"start_daemon", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"stop_daemon", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"get_daemon_status", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"get_supervisor_preferences", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"update_supervisor_preferences", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"check_for_updates", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"install_update", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"hook_policy_get", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"hook_policy_save", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"ai_policy_get", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"ai_policy_save", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"install_claude_hooks", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"uninstall_claude_hooks", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"claude_permissions_get", Runs::Sync, ErrorForm::Outermost, Callers::BuiltIn},
    {"claude_permissions_save", Runs::Sync, ErrorForm::Outermost, Callers::BuiltIn},
    {"show_online_window", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"focus_main_window", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"show_supervisor_window", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"notify_frontend", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"report_bridge_event", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"ext_bridge_status", Runs::Async, ErrorForm::Outermost, Callers::Pages},
    {"terminal_register_tab", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"terminal_unregister_tab", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"terminal_workbench_load", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"terminal_workbench_save", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"pty_spawn", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"pty_write", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"pty_resize", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"pty_kill", Runs::Async, ErrorForm::Chain, Callers::BuiltIn},
    {"fs_read_dir", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"fs_read_file", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"fs_write_file", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"fs_create_entry", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"fs_rename_entry", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"fs_delete_entry", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"fs_reveal_in_finder", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"terminal_pick_directory", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"open_terminal_window", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"terminal_bind_local_path", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"terminal_list_workspaces", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"ide_open", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"get_default_ide", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"set_default_ide", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"ide_detect", Runs::Sync, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_list_worktrees", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_add_worktree", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_remove_worktree", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_checkout", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_delete_branch", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_list_branches", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_repo_status", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_file_statuses", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
    {"git_list_prs", Runs::Async, ErrorForm::Outermost, Callers::BuiltIn},
}};

void answer(const CommandSpec& spec, const std::shared_ptr<platform::Responder>& responder, Reply reply) {
  // An invocation may come without a responder; its body has run by now and the result is dropped.
  if (!responder) return;
  if (reply) {
    if (reply->is_shared()) {
      // A text built for several answers is passed on by its shared pointer, so a large one is not
      // copied for each page. Any other text is moved out of the reply.
      responder->resolve_shared(std::move(*reply).share());
    } else {
      responder->resolve_text(std::move(*reply).text());
    }
  } else {
    const Error& e = reply.error();
    // A failed call to the server says what failed, without its request
    // line; the outermost form still tells of a full disk or a read-only
    // folder.
    const bool whole = spec.errors == ErrorForm::Chain;
    std::string text = backend::caller_text(e, whole);
    // Equal texts mean `caller_text` had nothing to replace, and only then is the operating
    // system's cause added. A text it did rewrite is kept as it is, and so is a whole chain.
    if (!whole && text == e.message()) text = e.message_with_os_cause();
    responder->reject(json::Value(std::move(text)));
  }
}

// Logs the exception and returns the text for the page, so both places hold the same reason.
// `what` may belong to the exception object, so call this inside the handler. An exception of
// unknown type in `git_checkout` gives "command git_checkout failed unexpectedly: unknown
// exception".
std::string internal_failure(const CommandSpec& spec, const char* what) {
  logging::error(kCommandsLog, "command failed unexpectedly", {{"command", std::string(spec.name)}, {"error", what}});
  return fmt::format("command {} failed unexpectedly: {}", spec.name, what);
}

// All parameters are taken by value because the coroutine runs on after `dispatch` has returned;
// references would point at objects already gone. The copy of `body` also keeps the captures of
// the body's closure alive while it is suspended.
boost::asio::awaitable<void> run_async(CommandSpec spec, AsyncBody body, Call call) {
  // Taken before `call` is moved into the body, since the body may destroy it before the answer is
  // due.
  auto responder = call.responder();
  // Only a starting value: the body's result or one of the two handlers replaces it on every path
  // that reaches the answer.
  Reply reply = fail("");
  try {
    reply = co_await body(std::move(call));
  } catch (const std::exception& e) {
    reply = fail(internal_failure(spec, e.what()));
  } catch (...) {
    reply = fail(internal_failure(spec, "unknown exception"));
  }
  // Answering stays outside the try block, so an exception thrown while answering cannot lead to a
  // second answer for the same invocation.
  answer(spec, responder, std::move(reply));
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the life of the process.
std::span<const CommandSpec> command_specs() { return kSpecs; }

// A linear scan, used when bodies are registered; an invocation is looked up in the hash map of
// `CommandTable` instead. The returned pointer leads into the constant table and does not expire.
const CommandSpec* find_spec(std::string_view name) {
  auto it = std::find_if(kSpecs.begin(), kSpecs.end(), [&](const CommandSpec& s) { return s.name == name; });
  return it == kSpecs.end() ? nullptr : &*it;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  // For key `serverUrl` and command `set_server_url` this gives "invalid args `serverUrl` for
  // command `set_server_url`: " followed by the reason.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Has three outcomes that callers must tell apart: an error, a null pointer for an absent key, and
// a pointer to the value. A key present with a JSON null is the third case, and it is
// `optional_arg` that treats it as none.
Result<const json::Value*> Call::lookup(std::string_view key) const {
  // A bytes payload has no keys to search, so this is an error even for an optional argument and
  // is not taken as an absent key.
  if (invocation_.raw_body) {
    return fail(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name(), key)));
  }
  const json::Value& args = invocation_.args;
  // Arguments that are not an object, such as a null or an array, count as having no keys: a
  // required argument then fails as missing and an optional one is none.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  // The pointer leads into this call's own arguments, so it is good only while the `Call` exists.
  return &*it;
}

std::string Call::missing_key_text(std::string_view key) const {
  // `arg` puts this text inside the invalid-args text, so the command is named twice: "invalid
  // args `repoPath` for command `ai_policy_get`: command ai_policy_get missing required key
  // repoPath".
  return fmt::format("command {} missing required key {}", name(), key);
}

Error Call::invalid_args(std::string_view key, std::string_view reason) const {
  return Error(invalid_args_text(key, name(), reason));
}

std::string Call::unregistered_state_text(const char* type) const {
  // `type` comes from `typeid(T).name()`, whose spelling depends on the compiler and may be a
  // mangled name.
  return fmt::format("command {}: shared state {} is not registered", name(), type);
}

bool CommandTable::add(std::string_view name, AsyncBody body) {
  const CommandSpec* spec = find_spec(name);
  // The order of the tests matters: `spec` must be known to be non-null before its mode and name
  // are read. `!body` catches an empty `std::function`, which would otherwise throw when the
  // command is invoked. On a second registration the first body stays.
  if (!spec || spec->runs != Runs::Async || !body || entries_.count(spec->name)) {
    // The name is copied into a string, because the caller's view need not outlast this call.
    refused_.emplace_back(name);
    return false;
  }
  // The key is `spec->name`, not the `name` passed in: the map stores only a view, and the spec's
  // view points at a string literal that lives as long as the process.
  entries_.emplace(spec->name, Entry{*spec, std::move(body), {}});
  return true;
}

bool CommandTable::add_sync(std::string_view name, SyncBody body) {
  const CommandSpec* spec = find_spec(name);
  // The same tests as in `add` with the mode reversed, so each entry has exactly one of its two
  // bodies set and `dispatch` can choose by `spec.runs` alone.
  if (!spec || spec->runs != Runs::Sync || !body || entries_.count(spec->name)) {
    refused_.emplace_back(name);
    return false;
  }
  entries_.emplace(spec->name, Entry{*spec, {}, std::move(body)});
  return true;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  // Elements of an `unordered_map` keep their address when it grows, so the pointer stays valid as
  // long as the table itself does.
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandTable::missing() const {
  std::vector<std::string_view> out;
  // Walks the spec table rather than the map, because the map has no order of its own. Registered
  // names all come from the specs, so with 80 of the 86 registered this returns the other 6.
  for (const auto& s : kSpecs)
    if (!entries_.count(s.name)) out.push_back(s.name);
  return out;
}

std::string refused_caller_text(std::string_view command, std::string_view origin) {
  // `shown` has to stay a named local: the view made from it below must remain valid until the
  // text is formatted. If no origin can be taken from the address, an excerpt of it is shown.
  auto shown = platform::url_origin(origin);
  return fmt::format("command {} is not allowed for the page `{}`", command,
                     shown ? std::string_view(*shown) : excerpt(origin));
}

bool caller_allowed(const platform::AppHandle& app, const CommandSpec& spec, std::string_view window,
                    std::string_view origin) {
  // The access rules are reached through the app handle, so without one no page can be checked and
  // the call is refused.
  if (!app) return false;
  std::vector<std::string> configured;
  // If no configured origins are registered the list stays empty, and the page has to be admitted
  // by the shell's other rules.
  if (auto origins = app->state<platform::ConfiguredPageOrigins>()) configured = origins->urls();
  if (!platform::check_page(app->context().access, configured, {window, origin, true})) return false;
  // Reached only by admitted pages. A built-in page passes for every command. Another page passes
  // for `get_auth_status`, which is marked `Callers::Pages`, but not for `set_server_url`, which
  // is marked `Callers::BuiltIn`.
  return platform::embedded_page_path(origin) || spec.callers == Callers::Pages;
}

bool dispatch(const CommandTable& table, const platform::AppHandle& app, platform::Invocation invocation) {
  const CommandTable::Entry* entry = table.find(invocation.command);
  if (!entry) return false;
  // The caller is checked before a `Call` is made, so a refused page has none of its arguments
  // read and no body runs for it.
  if (!caller_allowed(app, entry->spec, invocation.window, invocation.origin)) {
    logging::warn(kCommandsLog, "command refused for the calling page",
                  {{"command", std::string(entry->spec.name)}, {"window", invocation.window}});
    if (invocation.responder) {
      invocation.responder->reject(json::Value(refused_caller_text(entry->spec.name, invocation.origin)));
    }
    // A refusal counts as handled. False would tell the shell that the command has no body.
    return true;
  }
  if (entry->spec.runs == Runs::Sync) {
    // Copied first, because the next statement moves the invocation, responder included, into the
    // call.
    auto responder = invocation.responder;
    Call call(app, std::move(invocation));
    Reply reply = fail("");
    try {
      reply = entry->sync_body(std::move(call));
    } catch (const std::exception& e) {
      reply = fail(internal_failure(entry->spec, e.what()));
    } catch (...) {
      reply = fail(internal_failure(entry->spec, "unknown exception"));
    }
    answer(entry->spec, responder, std::move(reply));
    return true;
  }
  // The spec and the body are copied into the coroutine's frame by this call, before the task
  // first runs. The invocation is moved along with them, so nothing after this line may use it.
  // True here means the command was handed over, not that it was answered.
  boost::asio::co_spawn(startup::tasks(), run_async(entry->spec, entry->async_body, Call(app, std::move(invocation))),
                        async::logged("native command"));
  return true;
}

// The order of the calls matters only if two modules register the same name: the earlier one keeps
// it and the later one lands in `refused`.
void register_all_commands(CommandTable& table) {
  // One line per command module.
  register_session_commands(table);
  register_runtime_commands(table);
  register_memory_commands(table);
  register_git_commands(table);
  register_workbench_commands(table);
  register_policy_commands(table);
  register_window_commands(table);
  register_account_commands(table);
  register_daemon_commands(table);
  register_updater_commands(table);
}

const CommandTable& builtin_commands() {
  // A function-local static is initialised once even when several threads arrive together. The
  // table is const from then on, so later lookups need no lock.
  static const CommandTable table = [] {
    CommandTable t;
    register_all_commands(t);
    // A refused registration is logged and does not stop the start: the remaining commands still
    // work, and a duplicate name keeps its first body.
    for (const auto& name : t.refused()) {
      logging::error(kCommandsLog, "command registration refused", {{"command", name}});
    }
    return t;
  }();
  return table;
}

}  // namespace korvane::commands
