/*
 * Holds the default behaviour of the adapter interface, and the registry that finds adapters by
 * kind. Thread operations ask thread_store() first: with a store, its blocking function runs as a
 * posted job, and without one the thread_ops defaults answer. Incremental reads and status are
 * built on a full read in both cases.
 */
#include "agents/adapter.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/async.hpp"
#include "agents/adapters/claude.hpp"
#include "agents/adapters/shell.hpp"
#include "agents/adapters/stdin_tools.hpp"
#include "agents/parser.hpp"
#include "agents/thread_ops.hpp"

namespace korvane::agents {

// "ls" becomes "ls\n", while "ls\n" stays as it is; several trailing line feeds are kept.
std::string encode_line(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

// Judges the two parts, then a small window around their meeting point, instead of joining the
// whole texts. Parts and window may start or stop in the middle of a line, so an override of
// lines_yield_nothing must give a sound answer for fragments too.
bool RuntimeAdapter::read_yields_nothing(OutputStream stream, std::string_view pending, std::string_view read) const {
  if (!lines_yield_nothing(stream, pending) || !lines_yield_nothing(stream, read)) return false;
  if (pending.empty() || read.empty()) return true;
  // A text that spans the cut has at least one byte on each side of it.
  constexpr std::size_t kReach = kLongestPromptText - 1;
  // If the longest text were 5 bytes, one with a byte on one side would have at most 4 on the
  // other, so 4 bytes from each side hold every spanning text. The fixed array spares an
  // allocation on each read.
  std::array<char, 2 * kReach> junction;
  const std::string_view tail = pending.substr(pending.size() - std::min(pending.size(), kReach));
  const std::string_view head = read.substr(0, std::min(read.size(), kReach));
  std::memcpy(junction.data(), tail.data(), tail.size());
  std::memcpy(junction.data() + tail.size(), head.data(), head.size());
  return lines_yield_nothing(stream, std::string_view(junction.data(), tail.size() + head.size()));
}

std::string RuntimeAdapter::encode_input(std::string_view text) const { return encode_line(text); }

// The approval kind is ignored by default: the tool gets the bare option id as a line.
std::string RuntimeAdapter::encode_approval_response(std::string_view, std::string_view option_id) const {
  return encode_line(option_id);
}

namespace {

// An operation that is answered at once.
template <class T>
Async<T> ready(T value) {
  // The argument is computed before this coroutine starts, so a default's work happens in the call
  // itself. Taking it by value keeps it in the frame until it is awaited.
  co_return value;
}

}  // namespace

// The thread operations take the store's functions by value into the job
// they post: nothing of the adapter is used once the job runs.

Async<Result<std::vector<events::ThreadInfo>>> RuntimeAdapter::list_threads(std::optional<std::string> workspace) const {
  const ThreadStore* store = thread_store();
  if (!store) return ready(thread_ops::default_list_threads(workspace));
  return async::run_blocking([list = store->list_threads, ws = std::move(workspace)] { return list(ws); });
}

Async<Result<std::vector<events::ThreadItem>>> RuntimeAdapter::read_thread(std::string thread_id,
                                                                   std::optional<std::string> workspace) const {
  const ThreadStore* store = thread_store();
  if (!store) return ready(thread_ops::default_read_thread(thread_id, workspace));
  return async::run_blocking(
      [read = store->read_thread, id = std::move(thread_id), ws = std::move(workspace)] { return read(id, ws); });
}

// False also for a store that only lists and reads. send_turn makes the same test, so calling it
// regardless gets the default answer.
bool RuntimeAdapter::supports_app_server() const {
  const ThreadStore* store = thread_store();
  return store && store->send_turn;
}

Async<Result<void>> RuntimeAdapter::send_turn(std::string thread_id, std::optional<std::string> workspace,
                                              std::vector<events::TurnInputItem> input) const {
  const ThreadStore* store = thread_store();
  if (!store || !store->send_turn) return ready(thread_ops::default_send_turn(thread_id, workspace, input));
  // Unlike the reads, a turn gets a stop token, which carries the caller's giving up into the
  // store's function.
  return async::run_blocking_stoppable([send = store->send_turn, id = std::move(thread_id), ws = std::move(workspace),
                                        in = std::move(input)](std::stop_token stop) {
    return send(id, ws, in, std::move(stop));
  });
}

Async<Result<events::ThreadDelta>> RuntimeAdapter::read_thread_delta(std::string thread_id,
                                                             std::optional<std::string> workspace,
                                                             std::optional<events::ThreadIdentity> last_seen,
                                                             std::uint64_t from_offset) const {
  // This path calls the store directly, so it bypasses an overridden read_thread and leaves
  // `last_seen` and `from_offset` unused.
  if (const ThreadStore* store = thread_store()) {
    return async::run_blocking([read = store->read_thread, id = std::move(thread_id), ws = std::move(workspace)] {
      return thread_ops::delta_from_read(id, read(id, ws));
    });
  }
  // The adapter's own read_thread (virtual), or the default.
  auto read = [this](std::string id, std::optional<std::string> ws) { return read_thread(std::move(id), std::move(ws)); };
  // `read` holds a bare `this`, so the adapter must stay alive as long as `read` may be called;
  // the store path has no such tie.
  return thread_ops::default_read_thread_delta(read, std::move(thread_id), std::move(workspace), std::move(last_seen),
                                               from_offset);
}

Async<Result<events::ThreadStatus>> RuntimeAdapter::classify_thread(std::string thread_id,
                                                            std::optional<std::string> workspace) const {
  // The same split as in read_thread_delta: the store's read runs inside the job, otherwise the
  // virtual read_thread supplies the items.
  if (const ThreadStore* store = thread_store()) {
    return async::run_blocking([read = store->read_thread, id = std::move(thread_id), ws = std::move(workspace)] {
      return thread_ops::status_from_read(read(id, ws));
    });
  }
  auto read = [this](std::string id, std::optional<std::string> ws) { return read_thread(std::move(id), std::move(ws)); };
  return thread_ops::default_classify_thread(read, std::move(thread_id), std::move(workspace));
}

// Builds new adapters on every call, so a caller that needs them repeatedly should keep the list.
std::vector<AdapterPtr> builtin_adapters() {
  using namespace adapters;
  std::vector<AdapterPtr> all = {std::make_shared<ShellAdapter>(), std::make_shared<ClaudeAdapter>()};
  for (const StdinTool& tool : stdin_tools()) all.push_back(std::make_shared<StdinToolAdapter>(tool));
  return all;
}

AdapterRegistry AdapterRegistry::with_builtins() {
  AdapterRegistry r;
  // Goes through register_adapter, so a later built-in of the same kind would take the earlier
  // one's place.
  for (auto& a : builtin_adapters()) r.register_adapter(std::move(a));
  return r;
}

void AdapterRegistry::register_adapter(AdapterPtr adapter) {
  // A null pointer is dropped here, which lets the loops call kind() on every slot unchecked.
  if (!adapter) return;
  const std::string k = adapter->kind();
  for (auto& slot : adapters_) {
    if (slot->kind() == k) {
      slot = std::move(adapter);
      return;
    }
  }
  // Appending may reallocate the vector, so iterators taken from adapters() must not be kept
  // across a registration.
  adapters_.push_back(std::move(adapter));
}

// Null for an unknown kind. The returned pointer shares ownership, so the adapter outlives its
// replacement in the registry.
AdapterPtr AdapterRegistry::get(std::string_view kind) const {
  for (const auto& a : adapters_) {
    if (a->kind() == kind) return a;
  }
  return nullptr;
}

}  // namespace korvane::agents
