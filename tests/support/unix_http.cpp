/*
 * Blocking HTTP client and connect probes for a Unix socket. Each call builds its own io_context
 * and socket, so calls share no state and the connection closes on return. A failed connect or
 * read is reported as status 0 with the reason in the body.
 */
#include "support/unix_http.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using local = asio::local::stream_protocol;

UnixAnswer unix_http(const std::filesystem::path& socket, const std::string& method, const std::string& target,
                     const Headers& headers, const std::string& body) {
  asio::io_context io;
  local::socket s(io);
  beast::error_code ec;
  s.connect(local::endpoint(socket.native()), ec);
  if (ec) return UnixAnswer{0, "connect failed: " + ec.message(), {}};
  // A server that never answers fails the request instead of the test run.
  struct timeval limit {60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // 11 is Beast's form of HTTP/1.1.
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "localhost");
  // insert appends where set would replace, so a name given twice is sent twice.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  bhttp::write(s, req, ec);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A body above 16 MiB makes the read fail and so yields status 0.
  parser.body_limit(16 * 1024 * 1024);
  bhttp::read(s, buffer, parser, ec);
  // End of stream counts as success only if the parser already holds the complete message.
  if (ec && !(ec == bhttp::error::end_of_stream && parser.is_done())) {
    return UnixAnswer{0, "read failed: " + ec.message(), {}};
  }
  const auto& res = parser.get();
  return UnixAnswer{res.result_int(), res.body(), std::string(res[bhttp::field::content_type])};
}

bool can_connect_unix(const std::filesystem::path& socket) {
  asio::io_context io;
  local::socket s(io);
  beast::error_code ec;
  s.connect(local::endpoint(socket.native()), ec);
  return !ec;
}

bool wait_listening_unix(const std::filesystem::path& socket) {
  // 1200 tries with 50 ms pauses give about 60 seconds.
  for (int i = 0; i < 1200; ++i) {
    if (can_connect_unix(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace korvane::testing
