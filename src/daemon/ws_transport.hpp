// The two transports of the control channel: a websocket over plain TCP (to
// a loopback host only) and over TLS. Behind this small interface so that
// Beast's stream templates are compiled in these two files alone.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "daemon/daemon_ws.hpp"

namespace korvane::daemon {

// Where a websocket URL leads, as the transports need it.
struct WsEndpoint {
  std::string host;         // to resolve and, for TLS, the server name
  std::string port;
  std::string host_header;  // the Host of the upgrade request
  std::string target;       // path and query
};

boost::asio::awaitable<Result<std::shared_ptr<WsSocket>>> connect_plain_ws(WsEndpoint to,
                                                                          std::chrono::milliseconds timeout);
boost::asio::awaitable<Result<std::shared_ptr<WsSocket>>> connect_tls_ws(WsEndpoint to,
                                                                        std::chrono::milliseconds timeout);

}  // namespace korvane::daemon
