// The control channel's socket on Beast, for the two transports (plain and
// TLS), each compiled in a file of its own: Beast's websocket stream is the
// costliest code of the program to compile, so no other file includes this.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/ip/tcp.hpp>

#include "daemon/daemon_ws.hpp"
#include "daemon/ws_transport.hpp"

namespace korvane::daemon::beast_ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::awaitable;
using net::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// Each operation reports failure as a value instead of throwing, because the Beast calls complete
// through `as_tuple`. Beast permits one read and one write in progress at a time, so a caller must
// not overlap two `read` calls or two `send_text` calls on the same socket.
template <class Next>
class BeastSocket final : public WsSocket {
 public:
  template <class... A>
  explicit BeastSocket(std::shared_ptr<net::ssl::context> tls, A&&... args)
      : tls_(std::move(tls)), ws_(std::forward<A>(args)...) {
    // Beast runs this callback from inside a read, so pings are noticed only while `read` is
    // pending. It captures `this`, so the object must stay at its address.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping && on_ping_) on_ping_();
    });
  }

  websocket::stream<Next>& ws() { return ws_; }

  awaitable<WsRead> read(const async::CancellationToken& cancel) override {
    WsRead out;
    // A token cancelled beforehand ends the call here, before the stream is touched; otherwise a
    // message already waiting could still win the race below.
    if (cancel.is_cancelled()) {
      out.kind = WsRead::Kind::cancelled;
      co_return out;
    }
    buffer_.clear();
    // The first side to finish cancels the other. A failed read also counts as finished, since its
    // error arrives as a value, so it is sorted out below rather than leaving the wait to the
    // token.
    auto got = co_await async::on_strand(ws_.async_read(buffer_, net::as_tuple(use_awaitable)) ||
                                         cancel.async_wait(use_awaitable));
    if (got.index() == 1) {
      out.kind = WsRead::Kind::cancelled;
      co_return out;
    }
    auto [ec, n] = std::get<0>(got);
    (void)n;
    if (!ec) {
      if (ws_.got_text()) {
        out.kind = WsRead::Kind::text;
        out.text = beast::buffers_to_string(buffer_.data());
      } else {
        out.kind = WsRead::Kind::other;
      }
    } else if (ec == websocket::error::closed) {
      out.kind = WsRead::Kind::closed;
      // A close frame without a status gives code 0, and `close_code` then stays unset; a frame
      // with 1000 sets it to 1000.
      const auto code = static_cast<std::uint16_t>(ws_.reason().code);
      if (code != 0) out.close_code = code;
    } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
      out.kind = WsRead::Kind::ended;
    } else if (ec == net::error::operation_aborted && cancel.is_cancelled()) {
      out.kind = WsRead::Kind::cancelled;
    } else {
      out.kind = WsRead::Kind::error;
      out.error = ec.message();
    }
    co_return out;
  }

  awaitable<boost::system::error_code> send_text(std::string text) override {
    ws_.text(true);
    // The buffer only points into `text`, which lives in the coroutine's frame until the write has
    // completed.
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), net::as_tuple(use_awaitable));
    (void)n;
    co_return ec;
  }

  // The timer bounds the closing handshake with a peer that does not answer: when it expires
  // first, the pending close is cancelled. The result of either side is dropped, so the caller
  // learns nothing of a failed close.
  awaitable<void> close(std::chrono::milliseconds wait) override {
    net::steady_timer timer(co_await net::this_coro::executor, wait);
    co_await async::on_strand(ws_.async_close(websocket::close_reason{}, net::as_tuple(use_awaitable)) ||
              timer.async_wait(net::as_tuple(use_awaitable)));
  }

  // Replaces the callback set before; an empty function turns the notice off. It runs within the
  // read, so a slow callback delays the next message.
  void on_ping(std::function<void()> callback) override { on_ping_ = std::move(callback); }

 private:
  std::shared_ptr<net::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> on_ping_;
};

inline std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// The upgrade: only the standard headers (Beast's own User-Agent removed).
template <class Ws>
awaitable<Result<void>> upgrade(Ws& ws, const std::string& host, const std::string& target) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host, target, net::as_tuple(use_awaitable));
  if (ec) {
    // On a declined upgrade the server's answer is in `res`, so the error can name its status: a
    // 403 reply gives "websocket upgrade refused: HTTP 403".
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      co_return failf("websocket upgrade refused: HTTP {}", res.result_int());
    }
    co_return fail(Error(describe(ec)).context("websocket handshake"));
  }
  // A deadline still set on the lowest layer would cut the open connection when it ran out, so it
  // is removed once the handshake is done.
  beast::get_lowest_layer(ws).expires_never();
  co_return Result<void>{};
}

// The endpoints of `to`'s host.
inline awaitable<Result<net::ip::tcp::resolver::results_type>> resolve(const WsEndpoint& to) {
  net::ip::tcp::resolver resolver(co_await net::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(to.host, to.port, net::as_tuple(use_awaitable));
  if (rec) co_return fail(Error(describe(rec)).context(fmt::format("resolving {}", to.host)));
  co_return endpoints;
}

}  // namespace korvane::daemon::beast_ws
