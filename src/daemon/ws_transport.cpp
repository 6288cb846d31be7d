/*
 * Opens the control channel's websocket over plain TCP. It resolves the host, connects to one of
 * the resulting addresses and performs the websocket upgrade on the same stream; the first step
 * that fails ends the attempt with its error.
 */
#include "daemon/ws_transport.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "daemon/beast_socket.hpp"

namespace korvane::daemon {

using namespace beast_ws;

awaitable<Result<std::shared_ptr<WsSocket>>> connect_plain_ws(WsEndpoint to, std::chrono::milliseconds timeout) {
  auto endpoints = co_await resolve(to);
  if (!endpoints) co_return fail(std::move(endpoints).error());
  auto ex = co_await net::this_coro::executor;
  auto socket = std::make_shared<BeastSocket<beast::tcp_stream>>(nullptr, ex);
  auto& ws = socket->ws();
  // Has to be set before the connect it bounds, and the name lookup above is not counted in it.
  beast::get_lowest_layer(ws).expires_after(timeout);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(*endpoints, net::as_tuple(use_awaitable));
  (void)ep;
  if (cec) co_return fail(Error(describe(cec)).context("connecting"));
  auto up = co_await upgrade(ws, to.host_header, to.target);
  if (!up) co_return fail(std::move(up).error());
  co_return std::shared_ptr<WsSocket>(socket);
}

}  // namespace korvane::daemon
