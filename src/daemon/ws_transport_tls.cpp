/*
 * Opens the control channel's websocket over TLS. The layers come up from the bottom: TCP connect,
 * TLS handshake, websocket upgrade, each run on the stream the one before it made ready. Trust
 * roots, server name and certificate check are all set before the handshake, which uses them.
 */
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/beast_socket.hpp"
#include "daemon/ws_transport.hpp"

namespace korvane::daemon {

using namespace beast_ws;

awaitable<Result<std::shared_ptr<WsSocket>>> connect_tls_ws(WsEndpoint to, std::chrono::milliseconds timeout) {
  auto endpoints = co_await resolve(to);
  if (!endpoints) co_return fail(std::move(endpoints).error());
  auto ex = co_await net::this_coro::executor;
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code setup;
  ctx->set_default_verify_paths(setup);
  if (setup) co_return fail(Error(describe(setup)).context("loading the system's trusted roots"));
  ctx->set_verify_mode(net::ssl::verify_peer);
  auto socket = std::make_shared<BeastSocket<beast::ssl_stream<beast::tcp_stream>>>(ctx, ex, *ctx);
  auto& ws = socket->ws();
  auto& tls_stream = ws.next_layer();
  boost::system::error_code addr_ec;
  (void)net::ip::make_address(to.host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), to.host.c_str())) {
    co_return fail("setting the TLS server name");
  }
  // verify_peer alone checks the certificate's chain; this also ties the certificate to the host
  // that was asked for.
  tls_stream.set_verify_callback(net::ssl::host_name_verification(to.host));
  beast::get_lowest_layer(ws).expires_after(timeout);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(*endpoints, net::as_tuple(use_awaitable));
  (void)ep;
  if (cec) co_return fail(Error(describe(cec)).context("connecting"));
  auto [hec] = co_await tls_stream.async_handshake(net::ssl::stream_base::client, net::as_tuple(use_awaitable));
  if (hec) co_return fail(Error(describe(hec)).context("TLS handshake"));
  auto up = co_await upgrade(ws, to.host_header, to.target);
  if (!up) co_return fail(std::move(up).error());
  co_return std::shared_ptr<WsSocket>(socket);
}

}  // namespace korvane::daemon
