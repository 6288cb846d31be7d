/*
 * Keeps a daemon's control connection going in a loop: get a ticket, open a socket, serve it until
 * it ends, wait, repeat. While a connection is served, two coroutines share the socket: a read
 * loop that runs command frames and a spawned writer that does the sending. Between them sits a
 * mutex-guarded queue whose sender count tells the writer when to finish. Teardown depends on
 * order: the senders go first, then the writer finishes, and then the close code returns to the
 * loop, which picks the next wait from it.
 */
#include "daemon/daemon_ws.hpp"

#include "backend/path_encoding.hpp"
#include "daemon/ws_transport.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "backend/api_client.hpp"
#include "base/logging.hpp"
#include "base/timefmt.hpp"
#include "base/url_util.hpp"

namespace korvane::daemon {

namespace net = boost::asio;
using net::awaitable;
using net::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kDaemonWsLog = "korvane_lib::daemon::daemon_ws";
}

// ---------------------------------------------------------------------------
// URL and backoff.

std::string build_ws_url(std::string_view base, std::string_view daemon_id, std::string_view ticket) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  if (base.size() >= 8 && base.substr(0, 8) == "https://") {
    out = "wss://" + std::string(base.substr(8));
  } else if (base.size() >= 7 && base.substr(0, 7) == "http://") {
    out = "ws://" + std::string(base.substr(7));
  } else {
    out = std::string(base);
  }
  out += "/ws/daemons/";
  out += daemon_id;
  out += "?ticket=";
  out += backend::form_urlencode(ticket);
  return out;
}

std::uint64_t next_backoff(std::uint64_t backoff) {
  // Tested before doubling, so the product can't overflow however large the input. From 500 the
  // waits run 1000, 2000, 4000, 8000, 16000, then 30000, because 16000 is already past half the
  // ceiling.
  if (backoff >= kBackoffCeilingMs / 2) return kBackoffCeilingMs;
  return std::min(backoff * 2, kBackoffCeilingMs);
}

awaitable<void> sleep_with_cancel(std::uint64_t ms, const async::CancellationToken& cancel) {
  // Returning early or late looks the same to the caller, which must check the token itself
  // afterwards, as `run` does at the top of its loop.
  if (cancel.is_cancelled()) co_return;
  net::steady_timer timer(co_await net::this_coro::executor, std::chrono::milliseconds(ms));
  // Whichever wait finishes first cancels the other. `as_tuple` turns the timer's error into a
  // value, so a timer cut short by the token doesn't throw.
  co_await async::on_strand(timer.async_wait(net::as_tuple(use_awaitable)) || cancel.async_wait(use_awaitable));
}

// ---------------------------------------------------------------------------
// Connecting: the URL decides the transport.

awaitable<Result<std::shared_ptr<WsSocket>>> connect_ws(std::string url, std::chrono::milliseconds timeout) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail(Error(parsed.error().message()).context("invalid websocket URL"));
  // A view into `url`, which the coroutine holds by value, so it stays valid across the awaits
  // below.
  const boost::urls::url_view u = *parsed;
  const std::string scheme(u.scheme());
  const bool tls = scheme == "wss";
  if (!tls && scheme != "ws") co_return failf("unsupported websocket scheme `{}`", scheme);
  if (!u.has_authority() || u.host().empty()) co_return fail("websocket URL has no host");
  // The ticket in the query is a credential: never in clear text off this machine.
  if (!tls && !url_util::is_loopback_host(u)) {
    co_return fail("refusing to send the ticket over plain ws to a non-loopback host");
  }
  // `host_address` gives an IPv6 literal without its brackets, as name resolution needs it; the
  // Host header below keeps them.
  const std::string host(u.host_address());
  const std::string port = u.has_port() ? std::string(u.port()) : std::string(tls ? "443" : "80");
  // The port goes into the header only when the URL spells it out; the 443 and 80 defaults are
  // used for connecting alone.
  const std::string host_header = u.has_port() ? std::string(u.encoded_host_and_port()) : std::string(u.encoded_host());
  std::string target(u.encoded_target());
  // A request target has to start with a slash: a URL with no path, only a query, gives
  // "?ticket=x", which becomes "/?ticket=x".
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  WsEndpoint to{host, port, host_header, std::move(target)};
  // Named before it is awaited: g++ 12 destroys a temporary argument of a
  // coroutine call inside co_await twice.
  auto job = tls ? connect_tls_ws(std::move(to), timeout) : connect_plain_ws(std::move(to), timeout);
  co_return co_await std::move(job);
}

// ---------------------------------------------------------------------------
// The outbound queue of one connection: many senders, one receiver; it ends
// once every sender is gone and the items queued before are taken. Items for
// a receiver that has ended are dropped.

namespace {

// `mu` guards `items`, `senders` and `receiver_gone`. The wake channel is used outside the lock
// and carries no data: the receiver learns what happened by looking at the queue again.
struct OutboundState {
  std::mutex mu;
  std::deque<Outbound> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // Wake-ups of the receiver; one pending wake-up stands for any number.
  async::Sender<char> wake_tx;
  async::Receiver<char> wake_rx;

  OutboundState() {
    auto [tx, rx] = async::bounded<char>(1);
    wake_tx = std::move(tx);
    wake_rx = std::move(rx);
  }
  // A full channel makes `try_send` fail, and that is fine to ignore: the wake-up already waiting
  // will make the receiver look at the queue.
  void wake() { (void)wake_tx.try_send('w'); }
};

// Counts itself in `senders` for as long as it lives, so the queue stays open while any copy
// exists, including those captured in a dispatch sink.
class OutboundSender {
 public:
  explicit OutboundSender(std::shared_ptr<OutboundState> st) : st_(std::move(st)) { acquire(); }
  // Declaring the copy constructor suppresses the implicit move, so moving a sender copies it. The
  // count stays right and `st_` is never null in the destructor.
  OutboundSender(const OutboundSender& o) : st_(o.st_) { acquire(); }
  OutboundSender& operator=(const OutboundSender&) = delete;
  ~OutboundSender() {
    bool last = false;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    // The writer may be asleep on an empty queue; without this wake-up it would not notice the end
    // until the next ping tick.
    if (last) st_->wake();
  }
  void push(Outbound item) const {
    {
      std::lock_guard lock(st_->mu);
      if (st_->receiver_gone) return;
      st_->items.push_back(std::move(item));
    }
    st_->wake();
  }

 private:
  void acquire() {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  std::shared_ptr<OutboundState> st_;
};

// The next item; nullopt with `closed` once the queue has ended.
std::optional<Outbound> take(OutboundState& st, bool& closed) {
  std::lock_guard lock(st.mu);
  // Items are handed out before the end is considered, so acknowledgements queued just before the
  // last sender went away are still delivered.
  if (!st.items.empty()) {
    Outbound item = std::move(st.items.front());
    st.items.pop_front();
    return item;
  }
  closed = st.senders == 0;
  return std::nullopt;
}

awaitable<void> writer_loop(std::shared_ptr<WsSocket> socket, std::shared_ptr<OutboundState> st,
                            async::CancellationToken cancel, ControlTimings timings) {
  net::steady_timer timer(co_await net::this_coro::executor);
  // The first tick is at once and consumed: the first idle ping goes out one
  // period after the connection starts. A late tick delays the next one.
  auto deadline = std::chrono::steady_clock::now() + timings.ping_period;
  for (;;) {
    bool closed = false;
    std::optional<Outbound> item = take(*st, closed);
    if (!item) {
      if (closed) co_return;  // every sender gone: no Close frame
      // Each pass re-arms the same deadline, so other traffic doesn't postpone the ping: with a 60
      // s period, an ack sent at 59 s still leaves the ping due at 60 s.
      timer.expires_at(deadline);
      // The result index follows the operand order: 0 cancelled, 1 woken, 2 timer. Reordering the
      // operands means changing the tests below. A push between `take` and this wait isn't lost,
      // since its wake-up stays in the channel.
      auto woke = co_await async::on_strand(cancel.async_wait(use_awaitable) || st->wake_rx.recv() ||
                            timer.async_wait(net::as_tuple(use_awaitable)));
      if (woke.index() == 0) {
        co_await socket->close(timings.close_wait);
        co_return;
      }
      // May be a stale wake-up whose item was already taken; `take` then finds nothing and the
      // loop waits again.
      if (woke.index() == 1) continue;
      auto [tec] = std::get<2>(woke);
      if (tec) continue;
      auto ec = co_await socket->send_text(ping_text(now_rfc3339()));
      if (ec) {
        logging::warn(kDaemonWsLog, "daemon_ws: idle-ping send failed; closing", {{"error", ec.message()}});
        co_return;
      }
      deadline = std::chrono::steady_clock::now() + timings.ping_period;
      continue;
    }
    std::string text;
    if (auto* ack = std::get_if<Outbound::Ack>(&item->value)) {
      auto written = ack->ack.to_json();
      // Costs only this one acknowledgement; the connection carries on, unlike after a failed
      // send.
      if (!written) {
        logging::warn(kDaemonWsLog, "daemon_ws: ack serialize failed", {{"error", written.error().message()}});
        continue;
      }
      text = std::move(*written);
    } else {
      text = pong_text(std::get<Outbound::Pong>(item->value).at);
    }
    auto ec = co_await socket->send_text(std::move(text));
    if (ec) {
      logging::warn(kDaemonWsLog, "daemon_ws: send failed; closing", {{"error", ec.message()}});
      co_return;
    }
  }
}

// One command frame, handled to its end before the next frame is read.
awaitable<void> handle_text(const std::string& text, const ControlContext& ctx, const OutboundSender& tx) {
  auto frame = DaemonCommandFrame::read(text);
  // An unreadable frame gets no acknowledgement, and the read loop goes on to the next one.
  if (!frame) {
    logging::warn(kDaemonWsLog, "daemon_ws: parse frame failed", {{"error", logging::outside(frame.error().chain())}});
    co_return;
  }
  // Copied because the frame is moved into the dispatcher, while the id is still needed to settle
  // the dedup entry.
  const std::optional<std::string> id = frame->id;
  CommandDedup* dedup = ctx.daemon.dedup.get();
  // Without an id or a dedup store, repeats can't be recognised and every such command is run.
  if (id && dedup) {
    auto seen = dedup->begin(*id);
    if (seen.kind == CommandDedup::Begin::Kind::in_flight) {
      logging::debug(kDaemonWsLog, "daemon_ws: duplicate command in flight, skipping",
                     {{"command_id", logging::outside(*id)}});
      co_return;
    }
    if (seen.kind == CommandDedup::Begin::Kind::completed) {
      // Answers a repeated command with the stored acknowledgement instead of running it again.
      tx.push(Outbound{Outbound::Ack{std::move(*seen.ack)}});
      co_return;
    }
  }
  OutboundSender for_dispatch(tx);
  // The lambda holds its own counted sender, so the dispatcher can queue items while the command
  // is still running.
  auto sink = [for_dispatch](Outbound item) { for_dispatch.push(std::move(item)); };
  std::optional<AckFrame> ack = co_await dispatch_command(std::move(*frame), make_action_runner(ctx), sink);
  // Settled before the push below, which moves the acknowledgement away. A command that yields
  // none is aborted, as there is nothing to replay.
  if (id && dedup) {
    if (ack) dedup->complete(*id, *ack);
    else dedup->abort(*id);
  }
  if (ack) tx.push(Outbound{Outbound::Ack{std::move(*ack)}});
}

}  // namespace

awaitable<std::optional<std::uint16_t>> process_stream(std::shared_ptr<WsSocket> socket, ControlContext ctx,
                                                       async::CancellationToken cancel, ControlTimings timings) {
  auto ex = co_await net::this_coro::executor;
  auto st = std::make_shared<OutboundState>();
  auto tx = std::make_shared<OutboundSender>(st);

  // Used as a one-shot "writer has finished" signal, not to stop anything.
  async::CancellationToken writer_done;
  auto writer = [](std::shared_ptr<WsSocket> s, std::shared_ptr<OutboundState> q, async::CancellationToken c,
                   ControlTimings t, async::CancellationToken done) -> awaitable<void> {
    // An exception must not skip `done.cancel()` below, or `process_stream` would wait for the
    // writer forever.
    try {
      co_await writer_loop(std::move(s), q, std::move(c), t);
    } catch (const std::exception& e) {
      logging::warn(kDaemonWsLog, "daemon_ws: writer ended", {{"error", e.what()}});
    }
    {
      // Flag and clearing share one lock, so no item can slip in between and sit in a queue nobody
      // reads.
      std::lock_guard lock(q->mu);
      q->receiver_gone = true;
      q->items.clear();
    }
    done.cancel();
  };
  net::co_spawn(ex, writer(socket, st, cancel, timings, writer_done), async::logged("daemon channel writer"));

  // The socket keeps the callback, so a strong pointer there would hold a sender and keep the
  // queue from ending.
  std::weak_ptr<OutboundSender> weak_tx = tx;
  socket->on_ping([weak_tx] {
    if (auto s = weak_tx.lock()) s->push(Outbound{Outbound::Pong{now_rfc3339()}});
  });

  std::optional<std::uint16_t> close_code;
  for (bool reading = true; reading;) {
    WsRead got = co_await socket->read(cancel);
    switch (got.kind) {
      case WsRead::Kind::text:
        // Awaiting here holds back the next read, but the writer is its own coroutine and keeps
        // sending pongs and pings meanwhile.
        co_await handle_text(got.text, ctx, *tx);
        break;
      case WsRead::Kind::other:
        break;
      case WsRead::Kind::closed:
        close_code = got.close_code;
        reading = false;
        break;
      case WsRead::Kind::error:
        logging::warn(kDaemonWsLog, "daemon_ws: read error", {{"error", got.error}});
        reading = false;
        break;
      case WsRead::Kind::ended:
      case WsRead::Kind::cancelled:
        reading = false;
        break;
    }
  }

  socket->on_ping(nullptr);
  // Must come before the wait below: on a healthy connection that isn't cancelled, the writer ends
  // only once the last sender is gone.
  tx.reset();  // the queue closes: no dispatcher holds a sender any more
  co_await writer_done.cancelled();
  co_return close_code;
}

// ---------------------------------------------------------------------------
// The connection loop.

awaitable<void> DaemonControlChannel::run(DaemonControlChannel channel) {
  // References into `channel`, which lives in this coroutine's frame; it must not be moved from
  // while the loop runs.
  const std::string& id = channel.daemon_id;
  const auto& cancel = channel.cancel;
  auto sleep = channel.sleep;
  if (!sleep) {
    sleep = [](std::uint64_t ms, const async::CancellationToken& c) { return sleep_with_cancel(ms, c); };
  }
  ControlContext ctx{channel.app, channel.manager, channel.api, channel.daemon};
  std::uint64_t backoff = kBackoffStartMs;
  for (;;) {
    if (cancel.is_cancelled()) co_return;
    auto api = channel.api;
    // Captures by value, so the job owns its client pointer and a copy of the id string.
    auto fetch = [api, id]() -> Result<backend::WsTicket> {
      // A missing client counts as a failed fetch and backs off like one, so `api` is non-null
      // wherever a ticket was obtained.
      if (!api) return fail("no backend client");
      return api->fetch_daemon_ws_ticket(id);
    };
    Result<backend::WsTicket> ticket = co_await async::run_blocking(std::move(fetch));
    if (!ticket) {
      logging::warn(kDaemonWsLog, "daemon_ws: ticket fetch failed",
                    {{"daemon_id", logging::outside(id)}, {"error", logging::outside(ticket.error().message())}});
    } else {
      const std::string url = build_ws_url(api->base_url(), id, ticket->ticket);
      auto socket = co_await connect_ws(url, channel.timings.connect_timeout);
      if (!socket) {
        logging::warn(kDaemonWsLog, "daemon_ws: connect failed",
                      {{"daemon_id", logging::outside(id)}, {"error", logging::outside(socket.error().message())}});
      } else {
        logging::info(kDaemonWsLog, "daemon_ws: connected", {{"daemon_id", logging::outside(id)}});
        auto code = co_await process_stream(std::move(*socket), ctx, cancel, channel.timings);
        // Checked before the close code, so a stop neither logs a reason nor starts another wait.
        if (cancel.is_cancelled()) co_return;
        if (code == kCloseTicketExpired) {
          logging::info(kDaemonWsLog, "daemon_ws: ticket expired, refetching",
                        {{"daemon_id", logging::outside(id)}, {"close_code", *code}});
          backoff = kBackoffStartMs;
        } else if (code == kCloseForbidden) {
          logging::warn(kDaemonWsLog, "daemon_ws: forbidden, slow retry",
                        {{"daemon_id", logging::outside(id)}, {"close_code", *code}});
          // Raises the wait without resetting it, so repeated refusals wait 5000, 10000, 20000,
          // then 30000 ms.
          backoff = std::max(backoff, kForbiddenFloorMs);
        } else if (code) {
          logging::info(kDaemonWsLog, "daemon_ws: closed", {{"daemon_id", logging::outside(id)}, {"close_code", *code}});
          backoff = kBackoffStartMs;
        } else {
          // No close code, as after a read error or a bare end of stream. The connection did open,
          // so the waits start over at 500 ms.
          backoff = kBackoffStartMs;
        }
      }
    }
    // Waits first and doubles after, so a value set above is the very next wait and the doubled
    // one applies only if the following cycle fails too.
    co_await sleep(backoff, cancel);
    backoff = next_backoff(backoff);
  }
}

void start_control_channel(const net::any_io_executor& executor, DaemonControlChannel channel) {
  // Takes the channel as a parameter, not a capture: this function returns while the coroutine is
  // still running, and captures would die with the lambda object.
  auto body = [](DaemonControlChannel c) -> awaitable<void> {
    try {
      co_await DaemonControlChannel::run(std::move(c));
    } catch (const std::exception& e) {
      logging::error(kDaemonWsLog, "daemon_ws: channel ended unexpectedly", {{"error", e.what()}});
    }
  };
  net::co_spawn(net::make_strand(executor), body(std::move(channel)), async::logged("daemon channel"));
}

}  // namespace korvane::daemon
