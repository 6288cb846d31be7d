/*
 * Checks the hook files and the hook socket once a period, putting files back through gate_report
 * and binding the socket again when its path no longer leads to the one last noted. Restoring
 * files runs on the blocking pool; the socket is checked and bound on the coroutine's own
 * executor. The loop ends when the secret it started with is no longer the served one, so
 * set_served_secret must come before the first check.
 */
#include "hooks/gate_watch.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/logging.hpp"
#include "hooks/claude_hooks.hpp"
#include "hooks/gate_report.hpp"
#include "hooks/hook_decision.hpp"

namespace korvane::hooks::gate_watch {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kWatchLog = "korvane_lib";

// Device and inode tell one socket from another at the same path; the default value stands for "no
// socket of ours".
struct SocketId {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const SocketId&) const = default;
};

SocketId socket_id(const fs::path& p) {
  struct stat st {};
  // lstat does not follow a link, so a link counts as absent, as do another kind of file and
  // another user's socket.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return {true, st.st_dev, st.st_ino};
}

}  // namespace

// The parameters are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<void> watch(HookServerState state, fs::path socket, std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  // Without a secret this is empty, which differs from "none served", so the watch ends at its
  // first check.
  const std::string secret = state.secret.value_or(std::string());
  // The server must be listening by now: an absent socket noted here would pass as the normal
  // state.
  SocketId bound = socket_id(socket);
  bool told = false;  // of a socket that cannot be made again
  asio::steady_timer timer(ex);
  for (;;) {
    // Set again after each round's work, so rounds never overlap, however long a restore takes.
    timer.expires_after(period);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Ends once another server's secret is served, or another home is.
    if (gate_report::served_secret() != secret) co_return;
    auto check = [app = state.app, secret] { return gate_report::restore_hook_files(app, secret); };
    co_await async::run_blocking(std::move(check));
    if (socket_id(socket) == bound) continue;
    // Removed or replaced: listen again at the same path. The old listener
    // hears nothing any more and stays idle.
    auto dir = claude_hooks::prepare_socket_dir();
    // A folder error is passed on as the listener's, so one branch below handles both failures.
    auto listener = dir ? hook_server::bind_listener(ex, socket) : Result<hook_server::Listener>(fail(dir.error()));
    if (!listener) {
      // Tried again at the next check; told once.
      if (!told) {
        logging::warn(kWatchLog, "hook_server: the hook socket was removed and cannot be made again",
                      {{"error", listener.error().chain()}, {"socket", socket.string()}});
        hook_server::warn_gate_override(state.app, "",
                                        "the hook gate's socket was removed and cannot be made again (" +
                                            listener.error().chain() +
                                            "); Claude sessions fall back to the Claude CLI's own permission checks",
                                        {});
      }
      told = true;
      continue;
    }
    told = false;
    // Without noting the new socket, each later check would see a difference and bind again.
    bound = socket_id(socket);
    logging::warn(kWatchLog, "hook_server: the hook socket was removed; listening again", {{"socket", socket.string()}});
    hook_server::warn_gate_override(state.app, "",
                                    "the hook gate's socket " + socket.string() +
                                        " was removed or replaced; the app listens there again",
                                    {socket.string()}, "Hook gate files put back");
    auto served = hook_server::serve(std::move(*listener), hook_server::router(state));
    // Runs beside this loop, which goes on watching the new socket.
    asio::co_spawn(ex, std::move(served), async::logged("hook server"));
  }
}

}  // namespace korvane::hooks::gate_watch
