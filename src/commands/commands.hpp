// The desktop command interface: the shared state of the native commands, the
// table of the commands the pages may invoke, the argument readers every
// command body uses, and the dispatcher handed to the shell.
//
// Adding commands: a command module defines one
//   void register_<group>_commands(commands::CommandTable& table);
// in its own file (declared in its own header) that calls `table.add` /
// `table.add_sync` once per command, and adds one call of it to
// `register_all_commands` in commands.cpp. Only names of the command table
// (`command_specs`) can be registered, each once, in the mode the table gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_seq.hpp"
#include "core/config.hpp"
#include "core/session.hpp"
#include "platform/shell.hpp"

namespace korvane {

class ApiClient;
class Daemon;

// The shared state of the account, configuration and daemon commands.
struct AppState {
  SharedConfig config;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<Daemon> daemon;
  session::SharedSession session;
};

// The shell's command handler: dispatches through the built-in table.
bool command_dispatcher(const platform::AppHandle& app, platform::Invocation invocation);

}  // namespace korvane

namespace korvane::commands {

// Where a command runs: as a task on the shared asynchronous runtime, or in
// place on the thread that delivered the invocation (the shell's main thread).
enum class Runs : std::uint8_t { Async, Sync };

// How a failing body's error reaches the page: its outermost message alone,
// or the whole chain joined by ": ".
enum class ErrorForm : std::uint8_t { Outermost, Chain };

// Which pages may invoke a command. The built-in pages (served from the
// shell's own scheme) may invoke every command; the other admitted pages (the
// online dashboard, a developer's dashboard on a loopback address) only the
// account, window, bridge, session, runtime and memory commands they use;
// any other page none.
enum class Callers : std::uint8_t { BuiltIn, Pages };

struct CommandSpec {
  std::string_view name;
  Runs runs;
  ErrorForm errors;
  Callers callers = Callers::BuiltIn;
};

// The commands the pages may invoke, in the table's order.
std::span<const CommandSpec> command_specs();
// The entry of one name (compared exactly), or null.
const CommandSpec* find_spec(std::string_view name);

// A body's result as the page receives it: JSON text in which records keep
// their fields in declaration order. A tree value (whose objects have no
// order) is written with its keys sorted.
class ReplyBody {
 public:
  ReplyBody() = default;  // null
  ReplyBody(const json::Value& value) : text_(json::dump(value)) {}  // NOLINT: implicit, bodies answer trees
  // A value by its type's codec: records with their fields in order.
  template <class T>
  static ReplyBody of(const T& value) {
    ReplyBody body;
    body.text_ = json::to_text(value);
    return body;
  }
  // A text built once for several answers.
  static ReplyBody shared(std::shared_ptr<const std::string> text) {
    ReplyBody body;
    body.shared_ = std::move(text);
    return body;
  }
  const std::string& text() const& { return shared_ ? *shared_ : text_; }
  std::string text() && { return shared_ ? *shared_ : std::move(text_); }
  // Whether the text is one built for several answers.
  bool is_shared() const { return shared_ != nullptr; }
  // The text to hand on without a copy.
  std::shared_ptr<const std::string> share() && {
    return shared_ ? std::move(shared_) : std::make_shared<const std::string>(std::move(text_));
  }

 private:
  std::string text_ = "null";
  std::shared_ptr<const std::string> shared_;
};

// What a body answers: a JSON result, or the error to render by the
// command's error form.
using Reply = Result<ReplyBody>;

// The "invalid args" text of an argument that could not be read.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {
// Reads one JSON value by T's codec, with the record layer's own texts.
template <class T>
Result<T> read_json(const json::Value& value) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return value;
  } else {
    auto doc = json::parse(json::dump(value));
    if (!doc) return fail(std::move(doc).error());
    return json::read_node<T>(*doc);
  }
}
}  // namespace detail

// One invocation as a command body sees it: its name, the application
// handle, the shared states and the readers of its JSON arguments.
class Call {
 public:
  Call(platform::AppHandle app, platform::Invocation invocation)
      : app_(std::move(app)), invocation_(std::move(invocation)) {}

  const std::string& name() const { return invocation_.command; }
  const platform::AppHandle& app() const { return app_; }
  const platform::Invocation& invocation() const { return invocation_; }
  const std::shared_ptr<platform::Responder>& responder() const { return invocation_.responder; }

  // A required argument: an absent key fails with the missing-key text.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return fail(std::move(found).error());
    if (!*found) return fail(invalid_args(key, missing_key_text(key)));
    return read<T>(key, **found);
  }

  // An optional argument: an absent key or a null is none.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return fail(std::move(found).error());
    if (!*found || (*found)->is_null()) return std::optional<T>{};
    auto value = read<T>(key, **found);
    if (!value) return fail(std::move(value).error());
    return std::optional<T>(std::move(*value));
  }

  // A shared state registered by start-up (present whenever a page can
  // invoke a command; the error covers a shell set up without it).
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    auto s = app_ ? app_->state<T>() : nullptr;
    if (!s) return fail(unregistered_state_text(typeid(T).name()));
    return s;
  }

 private:
  // The value under `key` (null pointer: absent), or the bytes-payload error.
  Result<const json::Value*> lookup(std::string_view key) const;
  std::string missing_key_text(std::string_view key) const;
  Error invalid_args(std::string_view key, std::string_view reason) const;
  std::string unregistered_state_text(const char* type) const;

  template <class T>
  Result<T> read(std::string_view key, const json::Value& value) const {
    auto out = detail::read_json<T>(value);
    if (!out) return fail(invalid_args(key, out.error().message()));
    return out;
  }

  platform::AppHandle app_;
  platform::Invocation invocation_;
};

using AsyncBody = std::function<boost::asio::awaitable<Reply>(Call)>;
using SyncBody = std::function<Reply(Call)>;

// Turns a body's typed result into a reply: the value written as JSON text,
// records with their fields in declaration order (no value: null), or the
// error unchanged.
template <class T>
Reply to_reply(Result<T> result) {
  if (!result) return fail(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return json::Value(nullptr);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return ReplyBody(*result);
  } else if constexpr (std::is_same_v<T, ReplyBody>) {
    return std::move(*result);
  } else {
    return ReplyBody::of(*result);
  }
}

// A body that reads one argument under `key` and answers what `f(argument)`
// (an awaitable of a Result) gives; for commands whose whole work is one call.
template <class Arg, class F>
AsyncBody one_arg_body(std::string_view key, F f) {
  return [key, f](Call call) -> boost::asio::awaitable<Reply> {
    auto arg = call.arg<Arg>(key);
    if (!arg) co_return fail(std::move(arg).error());
    co_return to_reply(co_await f(std::move(*arg)));
  };
}

// The registered bodies of the command table's names.
class CommandTable {
 public:
  struct Entry {
    CommandSpec spec;
    AsyncBody async_body;
    SyncBody sync_body;
  };

  // Registers the body of an asynchronous (synchronous) command. A name the
  // table lacks, a body of the other mode or a second body of one name is
  // refused: false, nothing changes, and the name is kept in `refused`.
  bool add(std::string_view name, AsyncBody body);
  bool add_sync(std::string_view name, SyncBody body);

  // The registered entry of a name (compared exactly), or null.
  const Entry* find(std::string_view name) const;
  // Table names that have no body yet, in table order.
  std::vector<std::string_view> missing() const;
  const std::vector<std::string>& refused() const { return refused_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string_view, Entry> entries_;
  std::vector<std::string> refused_;
};

// The text of a call the calling page may not make.
std::string refused_caller_text(std::string_view command, std::string_view origin);

// Whether the page at `origin` in window `window` may invoke `spec`: only a
// page the shell's access rules admit; a built-in page every command, any
// other admitted page (remote patterns, configured origins) only a command
// open to pages.
bool caller_allowed(const platform::AppHandle& app, const CommandSpec& spec, std::string_view window,
                    std::string_view origin);

// Handles one invocation with `table`: false (nothing answered) for a name
// without a registered body. A caller the command is not open to is answered
// with the refusal text naming the command, and nothing runs. An asynchronous command is handed to a new task
// on the shared runtime and true returned at once; a synchronous one runs
// here and has answered when true is returned. The table must outlive the
// tasks (the built-in one lives as long as the process).
bool dispatch(const CommandTable& table, const platform::AppHandle& app, platform::Invocation invocation);

// Every command module's registration, in one table.
void register_all_commands(CommandTable& table);
// The table of `register_all_commands`, built on first use.
const CommandTable& builtin_commands();

// The command groups of this folder (one call each in register_all_commands).
void register_memory_commands(CommandTable& table);
void register_git_commands(CommandTable& table);
void register_workbench_commands(CommandTable& table);
void register_policy_commands(CommandTable& table);
void register_window_commands(CommandTable& table);
void register_account_commands(CommandTable& table);
void register_daemon_commands(CommandTable& table);
void register_updater_commands(CommandTable& table);

}  // namespace korvane::commands
