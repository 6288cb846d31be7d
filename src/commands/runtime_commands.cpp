/*
 * Connects page calls by name to the runtime manager, the agent scanner, the daemon and the
 * backend client. A body first reads its arguments and the shared state it needs, and answers with
 * an error at the first one that fails, before any change is made. It then awaits the service and
 * turns the outcome into a reply. Setting a concurrency limit is the change that touches two
 * places, the running manager and then the configuration file, and that order matters when one of
 * them fails.
 */
#include "commands/runtime_commands.hpp"

#include <memory>
#include <vector>

#include "agents/custom_config.hpp"
#include "agents/runtime_scanner.hpp"
#include "backend/api_client.hpp"
#include "base/async.hpp"
#include "base/ids.hpp"
#include "core/config.hpp"
#include "daemon/daemon.hpp"
#include "runtime/manager.hpp"
#include "runtime/routing.hpp"

namespace korvane::commands {

namespace {

using boost::asio::awaitable;

// The `config` argument: a custom definition, read from its object or from
// the array of its fields like every record argument.
struct CustomCliConfigArg : agents::CustomCliConfig {
  static constexpr std::string_view struct_name = "CustomCliConfig";
};

awaitable<Reply> list_runtimes(Call call) {
  // The lookup gives a result around a pointer, hence the double step (*manager)-> in the bodies
  // here.
  auto manager = call.state<runtime::RuntimeManager>();
  if (!manager) co_return fail(std::move(manager).error());
  co_return ReplyBody::of(co_await (*manager)->list());
}

awaitable<Reply> list_custom_runtimes(Call call) {
  auto manager = call.state<runtime::RuntimeManager>();
  if (!manager) co_return fail(std::move(manager).error());
  co_return ReplyBody::of(co_await (*manager)->list_custom());
}

awaitable<Reply> save_custom_runtime(Call call) {
  auto config = call.arg<CustomCliConfigArg>("config");
  if (!config) co_return fail(std::move(config).error());
  auto manager = call.state<runtime::RuntimeManager>();
  if (!manager) co_return fail(std::move(manager).error());
  // Moves the base part out of the argument wrapper, so the manager gets a plain definition. The
  // wrapper adds no data members, so nothing is lost by the slicing.
  agents::CustomCliConfig definition = std::move(*config);
  co_return to_reply(co_await (*manager)->save_custom(std::move(definition)));
}

awaitable<Reply> delete_custom_runtime(Call call) {
  auto args = call.arg<RuntimeDeleteCustomArgs>("args");
  if (!args) co_return fail(std::move(args).error());
  auto manager = call.state<runtime::RuntimeManager>();
  if (!manager) co_return fail(std::move(manager).error());
  co_return to_reply(co_await (*manager)->delete_custom(std::move(args->kind)));
}

awaitable<Reply> set_concurrency(Call call) {
  auto args = call.arg<RuntimeSetConcurrencyArgs>("args");
  if (!args) co_return fail(std::move(args).error());
  auto state = call.state<AppState>();
  if (!state) co_return fail(std::move(state).error());
  auto manager = call.state<runtime::RuntimeManager>();
  if (!manager) co_return fail(std::move(manager).error());
  // The manager first (this run), then the shared configuration and its
  // file (later runs), under the configuration's write lock so that no
  // other command's save of it is lost.
  if (auto ok = co_await (*manager)->set_concurrency(args->kind, args->limit); !ok) co_return fail(std::move(ok).error());
  // Declared outside the block so that the outcome outlives the guard: the write lock is released
  // at the closing brace, before the reply is made.
  Result<void> saved;
  {
    auto guard = co_await (*state)->config->write();
    // A kind without a limit gets an entry here and an existing one is overwritten.
    guard->max_concurrent_sessions_per_kind[args->kind] = args->limit;
    saved = AppConfig::save_sync(*guard);
  }
  // By now the manager and the configuration in memory hold the new limit. An error here therefore
  // means that it was not stored for later runs, not that it was refused.
  if (!saved) co_return fail(std::move(saved).error());
  co_return json::Value(nullptr);
}

awaitable<Reply> suggest_model(Call call) {
  auto args = call.arg<RuntimeSuggestModelArgs>("args");
  if (!args) co_return fail(std::move(args).error());
  // Needs neither the manager nor the application state: the task text is the whole input.
  co_return ReplyBody::of(runtime::routing::suggest_model(args->task));
}

awaitable<Reply> rescan_runtimes(Call call) {
  auto state = call.state<AppState>();
  if (!state) co_return fail(std::move(state).error());
  auto daemon = (*state)->daemon;
  if (!daemon) co_return fail("the daemon is not available");
  auto reply = co_await daemon->force_rescan();
  if (!reply) co_return fail(std::move(reply).error());
  RescanRuntimesResponse out;
  out.daemon_id = reply->daemon_id;
  // Filled by position: id, kind, name. The three members are strings, so reordering them in
  // RescanRuntimeEntry would still compile and swap the values.
  for (auto& rt : reply->runtimes) out.runtimes.push_back({rt.id, rt.type, rt.name});
  co_return ReplyBody::of(out);
}

awaitable<Reply> forget_runtime(Call call) {
  auto args = call.arg<ForgetRuntimeArgs>("args");
  if (!args) co_return fail(std::move(args).error());
  auto state = call.state<AppState>();
  if (!state) co_return fail(std::move(state).error());
  // Checked before the client is looked up, so a malformed id is reported as such even when nobody
  // is signed in.
  if (!ids::is_uuid(args->runtime_id)) co_return fail("runtime_id must be a UUID");
  auto api = (*state)->api;
  if (!api) co_return fail("not authenticated");
  // The closure owns the id and its own copy of the client handle, because it runs on the blocking
  // pool and must not refer to this body's arguments.
  auto forget = [api, id = std::move(args->runtime_id)] { return api->forget_runtime(id); };
  auto op = async::run_blocking(std::move(forget));
  co_return to_reply(co_await std::move(op));
}

// Asks the scanner directly and ignores the call, so it answers without a manager or a daemon,
// unlike rescan_runtimes.
awaitable<Reply> scan_runtimes(Call) { co_return ReplyBody::of(co_await agents::scan_runtimes()); }

}  // namespace

// The strings are what the pages call. Renaming one compiles here but leaves its callers without a
// command.
void register_runtime_commands(CommandTable& table) {
  table.add("runtime_list", list_runtimes);
  table.add("runtime_save_custom_runtime", save_custom_runtime);
  table.add("runtime_delete_custom_runtime", delete_custom_runtime);
  table.add("runtime_list_custom_runtimes", list_custom_runtimes);
  table.add("runtime_set_concurrency", set_concurrency);
  table.add("runtime_suggest_model", suggest_model);
  table.add("scan_runtimes", scan_runtimes);
  table.add("rescan_runtimes", rescan_runtimes);
  table.add("forget_runtime", forget_runtime);
}

}  // namespace korvane::commands
