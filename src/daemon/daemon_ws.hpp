// The daemon's WebSocket control channel: one connection to the backend kept
// open for as long as a daemon run lasts. Every cycle fetches a fresh ticket,
// connects to the socket URL built from the backend's base URL, the daemon id
// and the ticket, and runs the connection (`process_stream`): a read loop that
// handles one command frame at a time and a writer task that sends the
// acknowledgements, the pongs and an idle ping every 60 s. Failures and ended
// connections lead to an exponential backoff and a new cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "daemon/daemon_ws_actions.hpp"
#include "daemon/daemon_ws_commands.hpp"

namespace korvane::daemon {

// The channel's durations, with the program's values as defaults; tests
// shrink them.
struct ControlTimings {
  std::chrono::milliseconds ping_period{60000};
  // Name resolution, TCP, TLS and the upgrade together.
  std::chrono::milliseconds connect_timeout{30000};
  // The writer's closing handshake when the daemon stops.
  std::chrono::milliseconds close_wait{5000};
};

inline constexpr std::uint64_t kBackoffStartMs = 500;
inline constexpr std::uint64_t kBackoffCeilingMs = 30000;
inline constexpr std::uint64_t kForbiddenFloorMs = 5000;
inline constexpr std::uint16_t kCloseTicketExpired = 4401;
inline constexpr std::uint16_t kCloseForbidden = 4403;

// The socket URL: the base without trailing "/", its "https://" turned into
// "wss://" and "http://" into "ws://" (exact lower case; anything else passes
// unchanged), then "/ws/daemons/", the daemon id verbatim, "?ticket=" and the
// ticket form-urlencoded.
std::string build_ws_url(std::string_view base, std::string_view daemon_id, std::string_view ticket);

// The wait after `backoff`: doubled, at most the ceiling.
std::uint64_t next_backoff(std::uint64_t backoff);

// Completes after `ms` milliseconds or as soon as the token fires.
boost::asio::awaitable<void> sleep_with_cancel(std::uint64_t ms, const async::CancellationToken& cancel);

// One message read from the socket.
struct WsRead {
  enum class Kind {
    text,       // a text message (`text`)
    other,      // a binary message: ignored
    closed,     // a Close frame arrived (`close_code` when it carried one)
    ended,      // the stream ended without a Close frame
    error,      // a read error (`error`)
    cancelled,  // the token fired
  };
  Kind kind = Kind::ended;
  std::string text;
  std::optional<std::uint16_t> close_code;
  std::string error;
};

// An open WebSocket. One read and one write may be in flight at once (the
// read loop and the writer); both run on the socket's strand.
class WsSocket {
 public:
  virtual ~WsSocket() = default;
  // The next message, or the token's firing, whichever comes first.
  virtual boost::asio::awaitable<WsRead> read(const async::CancellationToken& cancel) = 0;
  // Sends one text message; waits until it is written.
  virtual boost::asio::awaitable<boost::system::error_code> send_text(std::string text) = 0;
  // Sends a Close frame without a code (bounded by `wait`); errors ignored.
  virtual boost::asio::awaitable<void> close(std::chrono::milliseconds wait) = 0;
  // Called for every Ping control frame the server sends (the WebSocket
  // layer answers it with a Pong frame by itself).
  virtual void on_ping(std::function<void()> callback) = 0;
};

// Opens the socket: ws (plain, to loopback hosts only: the ticket in the URL
// is a credential) or wss (TLS, the server checked against the system's
// trusted roots and its host name). Only the standard upgrade headers are
// sent. Runs on the caller's executor.
boost::asio::awaitable<Result<std::shared_ptr<WsSocket>>> connect_ws(std::string url,
                                                                     std::chrono::milliseconds timeout);

// Runs one connection until it ends; returns the close code the server sent,
// if any.
boost::asio::awaitable<std::optional<std::uint16_t>> process_stream(std::shared_ptr<WsSocket> socket,
                                                                    ControlContext ctx,
                                                                    async::CancellationToken cancel,
                                                                    ControlTimings timings = {});

// The channel of one daemon run.
struct DaemonControlChannel {
  std::string daemon_id;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<runtime::RuntimeManager> manager;
  ControlDaemon daemon;
  platform::AppHandle app;
  async::CancellationToken cancel;
  ControlTimings timings{};
  // The wait between cycles (none: `sleep_with_cancel`).
  std::function<boost::asio::awaitable<void>(std::uint64_t, const async::CancellationToken&)> sleep{};

  // Cycles until the token fires; never fails.
  static boost::asio::awaitable<void> run(DaemonControlChannel channel);
};

// Starts `run` as a detached task on a strand of `executor` (the daemon run
// calls this once per run; nobody waits for it).
void start_control_channel(const boost::asio::any_io_executor& executor, DaemonControlChannel channel);

}  // namespace korvane::daemon
