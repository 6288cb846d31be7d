/*
 * Carries page calls about sessions to the runtime manager, the event log files and tmux. Commands
 * with a plain `args` record share one wrapper, manager_body, which reads the record, finds the
 * manager and awaits a small typed function; listing, terminal attachment and skill runs have
 * their own bodies because their arguments differ. Creating a session first folds the post-session
 * overrides into the request, and a skill run builds a request of its own and then starts a
 * session the same way. Log reads go past the manager to the file on the blocking pool, in bounded
 * pages.
 */
#include "commands/session_commands.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/async.hpp"
#include "base/ids.hpp"
#include "base/shared_run.hpp"
#include "events/log_pages.hpp"
#include "events/logs.hpp"
#include "events/post_session.hpp"
#include "runtime/manager.hpp"
#include "runtime/tmux_backend.hpp"
#include "runtime/tmux_task.hpp"
#include "workspace/skills.hpp"

namespace korvane::json {

// Reads one flat object twice: once for the request's fields, once for the overrides. Each pass
// has to let the keys of the other through.
Result<void> Codec<commands::RuntimeCreateSessionPayload>::read(const Node& n,
                                                               commands::RuntimeCreateSessionPayload& out) {
  if (n.kind != Kind::Object) return fail(type_error(n, "struct RuntimeCreateSessionPayload"));
  auto request = runtime::read_flattened(n);
  if (!request) return fail(std::move(request).error());
  commands::RuntimeCreateSessionPayload p;
  p.request = std::move(*request);
  // The overrides: null means not given, like an absent key.
  RecordReader overrides;
  overrides.field("auto_test", p.auto_test, false);
  overrides.field("auto_commit", p.auto_commit, false);
  overrides.field("auto_pr", p.auto_pr, false);
  overrides.field("test_cmd", p.test_cmd, false);
  overrides.field("commit_message_template", p.commit_message_template, false);
  overrides.field("pr_title_template", p.pr_title_template, false);
  overrides.field("pr_body_template", p.pr_body_template, false);
  KV_TRY(overrides.read(n));
  // Assigned after both passes have succeeded, so a failed read leaves the caller's value as it
  // was.
  out = std::move(p);
  return {};
}

}  // namespace korvane::json

namespace korvane::commands {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Works on a copy, so the payload itself stays as it was sent.
runtime::CreateSessionArgs RuntimeCreateSessionPayload::merged() const {
  runtime::CreateSessionArgs out = request;
  // The overrides are filled by position, three flags and then four texts. Two neighbours of the
  // same type could be swapped without a compile error, so the order must follow
  // PostSessionOverrides.
  out.post_session_options = events::apply_post_session_overrides(
      std::move(out.post_session_options),
      events::PostSessionOverrides{auto_test, auto_commit, auto_pr, test_cmd, commit_message_template,
                                   pr_title_template, pr_body_template});
  return out;
}

// The parameters come last, after `params = `, as indented JSON. A skill run without parameters
// therefore ends in `params = null`.
std::string build_run_skill_prompt(std::string_view skill, const json::Value& params) {
  std::string out = "Invoke the local skill `";
  out += skill;
  out +=
      "` now, non-interactively, with these parameters (JSON). Do exactly what the skill defines; when done, the "
      "skill writes results back to the backend API itself.\n\nparams = ";
  out += json::dump_pretty(params);
  return out;
}

// The name is meant to be looked up as one folder below the library, so separators and the two dot
// names are refused. `report` and `.report` pass, while `a/b`, `..` and an empty name do not.
bool is_plain_skill_name(std::string_view skill) {
  return !skill.empty() && skill != "." && skill != ".." && skill.find('/') == std::string_view::npos &&
         skill.find('\\') == std::string_view::npos;
}

namespace {

using Manager = std::shared_ptr<runtime::RuntimeManager>;

// Reads `args` as T, takes the runtime manager and answers what `f(manager,
// args)` gives.
template <class T, class F>
AsyncBody manager_body(F f) {
  // The closure keeps its own copy of `f`. The coroutine reads it through the closure when it
  // runs, so the closure must still exist at that point.
  return [f](Call call) -> awaitable<Reply> {
    auto args = call.arg<T>("args");
    if (!args) co_return fail(std::move(args).error());
    auto manager = call.state<runtime::RuntimeManager>();
    if (!manager) co_return fail(std::move(manager).error());
    // `call` lives in this coroutine's frame, which stays suspended until `f` is done. That is why
    // the functions below can take it by reference across their own awaits.
    co_return to_reply(co_await f(std::move(*manager), call, std::move(*args)));
  };
}

awaitable<Result<runtime::SessionPublic>> create_session(Manager m, const Call& call,
                                                         RuntimeCreateSessionPayload payload) {
  co_return co_await m->start_session(payload.merged(), call.app());
}

awaitable<Result<runtime::SessionPublic>> retry_session(Manager m, const Call& call, RuntimeRetrySessionArgs a) {
  co_return co_await m->retry_session(call.app(), std::move(a.session_id));
}

awaitable<Result<runtime::SessionPublic>> resume_session(Manager m, const Call& call, RuntimeResumeSessionArgs a) {
  co_return co_await m->resume_session(call.app(), std::move(a.session_id), std::move(a.prompt_override));
}

// The call is unnamed because stopping needs no app handle. The parameter stays, since
// manager_body passes the same three arguments to whatever function it wraps.
awaitable<Result<runtime::SessionPublic>> stop_session(Manager m, const Call&, RuntimeStopArgs a) {
  co_return co_await m->stop_session(std::move(a.session_id));
}

awaitable<Result<runtime::SessionPublic>> get_session(Manager m, const Call&, RuntimeGetSessionArgs a) {
  co_return co_await m->get_session(std::move(a.session_id));
}

awaitable<Result<void>> send_input(Manager m, const Call&, RuntimeSendInputArgs a) {
  co_return co_await m->send_input(std::move(a.session_id), std::move(a.text));
}

awaitable<Result<void>> resolve_approval(Manager m, const Call&, RuntimeResolveApprovalArgs a) {
  co_return co_await m->resolve_approval(std::move(a.session_id), std::move(a.request_id), std::move(a.option_id));
}

awaitable<Result<void>> resolve_elicitation(Manager m, const Call&, RuntimeResolveElicitationArgs a) {
  co_return co_await m->resolve_elicitation(std::move(a.session_id), std::move(a.request_id), std::move(a.value));
}

awaitable<Result<ReplyBody>> read_session_log(Manager m, const Call&, ReadLogArgs a) {
  // The id becomes part of a file path in the next step, so it is validated first.
  if (auto ok = ids::validate_session_id(a.session_id); !ok) co_return fail(std::move(ok).error());
  auto path = events::logs::events_path(m->base_dir, a.session_id);
  if (!path) co_return fail(std::move(path).error());
  // In numbers: no limit asks for 1000 events, a limit of 50 for 50, and a limit of 50000 is cut
  // to 10000.
  events::logs::LogPageRequest request;
  request.offset = a.offset.value_or(0);
  // Bounded whatever the log's size: a page at a time.
  request.limit = std::min(a.limit.value_or(kDefaultLogPage), kMostLogPage);
  if (a.cursor && !a.cursor->empty()) {
    auto from = events::logs::parse_cursor(*a.cursor);
    if (!from) co_return fail(std::move(from).error());
    request.from = *from;
  }
  // The presence of a cursor decides the shape of the answer, not its text, so an empty cursor
  // counts as paged. A limit that was left out does not compare equal to 0 and gets the default
  // instead of the refusal below.
  const bool paged = a.cursor.has_value();
  // A page of nothing would hand back the same cursor, and a loop that
  // pages by it would never end.
  if (paged && a.limit == 0u) {
    co_return fail("invalid limit `0`: a page read with a cursor needs a limit of at least 1");
  }
  // File reads: on the blocking pool.
  auto read = [path = std::move(*path), request, paged]() -> Result<ReplyBody> {
    // The closure owns the path and a copy of the request, so it depends on nothing in the waiting
    // coroutine.
    auto page = events::logs::read_page_file(path, request);
    if (!page) return fail(std::move(page).error());
    if (!paged) return ReplyBody::of(page->events);
    // The count is a second read of the file and is made for paged answers alone; the plain form
    // has no place for a total.
    auto total = events::logs::count_lines_file(path);
    if (!total) return fail(std::move(total).error());
    // The log can change between the two reads. Taking the larger number keeps `total` from
    // falling below `next_offset`: with a next line of 120 and a count of 100, the total is 120.
    LogPageAnswer answer{std::move(page->events), events::logs::cursor_text(page->next), page->next.line,
                         std::max(*total, page->next.line), page->more};
    return ReplyBody::of(answer);
  };
  co_return co_await async::run_blocking(std::move(read));
}

using Listing = std::shared_ptr<const std::string>;

// Builds the JSON text once behind a shared pointer to const, so that several waiting calls can
// answer with the same text without copying it.
awaitable<Listing> build_listing(Manager m, std::optional<std::string> kind) {
  auto sessions = co_await m->list_sessions(std::move(kind));
  co_return std::make_shared<const std::string>(json::to_text(sessions));
}

awaitable<Reply> list_sessions(Call call) {
  // There are two layers here: the outer one fails when the filter cannot be read, the inner one
  // is empty when no filter was sent.
  auto filter = call.optional_arg<ListSessionsFilter>("filter");
  if (!filter) co_return fail(std::move(filter).error());
  auto manager = call.state<runtime::RuntimeManager>();
  if (!manager) co_return fail(std::move(manager).error());
  std::optional<std::string> kind;
  if (*filter && (*filter)->runtime_kind) kind = std::move(*(*filter)->runtime_kind);
  // Identical listings in flight share one built text (of one manager: a
  // test process may hold several).
  static async::SharedRun<std::pair<const void*, std::optional<std::string>>, Listing> listings;
  // The closure holds a shared pointer to the manager, so the manager stays alive while a shared
  // listing is built.
  auto make = [m = *manager, kind] { return build_listing(m, kind); };
  // The key is the manager's address and the kind. Two overlapping calls for `claude` share one
  // build, while a call without a kind has a key of its own.
  auto text = co_await listings.run({manager->get(), kind}, std::move(make));
  co_return ReplyBody::shared(std::move(text));
}

// The id arrives as `sessionId` at the top level rather than inside `args`, and the manager is not
// asked, so this body does not fit manager_body.
awaitable<Reply> attach_terminal(Call call) {
  auto id = call.arg<json::PathOrId>("sessionId");
  if (!id) co_return fail(std::move(id).error());
  // Validated before it is made into a tmux session name.
  if (auto ok = ids::validate_session_id(*id); !ok) co_return fail(std::move(ok).error());
  auto name = runtime::TmuxBackend::session_name_for(*id);
  if (!name) co_return fail(std::move(name).error());
  co_return to_reply(co_await runtime::tmux_task::open_terminal_attach(std::move(*name)));
}

awaitable<Reply> run_skill(Call call) {
  auto payload = call.arg<RunSkillPayload>("payload");
  if (!payload) co_return fail(std::move(payload).error());
  auto manager = call.state<runtime::RuntimeManager>();
  if (!manager) co_return fail(std::move(manager).error());
  // The skill's folder into the project, as a best effort: the session starts
  // whatever the copy's outcome.
  if (auto library = workspace::skills::tamrel_skills_dir(); library && is_plain_skill_name(payload->skill)) {
    (void)co_await workspace::skills::ensure_skill_in_workspace(*library, payload->project_path, payload->skill);
  }
  // Parameters that were left out become an explicit null, which the prompt then shows.
  json::Value params = payload->params.value_or(json::Value(nullptr));
  // Built as JSON and read back through the record reader, so the fields not named here are
  // treated as absent ones, just as in a request from outside. A bad value surfaces as a read
  // error before a session starts.
  json::Value request{{"runtime_kind", "claude"},
                      {"workspace_path", payload->project_path},
                      {"prompt", build_run_skill_prompt(payload->skill, params)},
                      {"project_id", payload->project_id ? json::Value(*payload->project_id) : json::Value(nullptr)}};
  auto args = detail::read_json<runtime::CreateSessionArgs>(request);
  if (!args) co_return fail(std::move(args).error());
  co_return to_reply(co_await (*manager)->start_session(std::move(*args), call.app()));
}

}  // namespace

// The type given to manager_body must match the third parameter of the function passed with it; a
// mismatch fails to compile. The command names are the contract with the pages.
void register_session_commands(CommandTable& table) {
  table.add("runtime_create_session", manager_body<RuntimeCreateSessionPayload>(create_session));
  table.add("runtime_retry_session", manager_body<RuntimeRetrySessionArgs>(retry_session));
  table.add("runtime_resume_session", manager_body<RuntimeResumeSessionArgs>(resume_session));
  table.add("run_skill", run_skill);
  table.add("runtime_stop_session", manager_body<RuntimeStopArgs>(stop_session));
  table.add("runtime_get_session", manager_body<RuntimeGetSessionArgs>(get_session));
  table.add("runtime_list_sessions", list_sessions);
  table.add("runtime_send_input", manager_body<RuntimeSendInputArgs>(send_input));
  table.add("runtime_resolve_approval", manager_body<RuntimeResolveApprovalArgs>(resolve_approval));
  table.add("runtime_resolve_elicitation", manager_body<RuntimeResolveElicitationArgs>(resolve_elicitation));
  table.add("runtime_read_session_log", manager_body<ReadLogArgs>(read_session_log));
  table.add("runtime_attach_terminal", attach_terminal);
}

}  // namespace korvane::commands
