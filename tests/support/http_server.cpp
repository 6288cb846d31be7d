/*
 * Serves HTTP on loopback with blocking calls: one thread accepts, and each connection gets a
 * thread that reads requests in turn, records them and asks the matching handler. Test and server
 * threads meet in `Impl`, where one mutex guards the routes, the recorded requests and the
 * connection lists. The destructor ends the accept loop first and only then cuts and joins the
 * connections.
 */
#include "support/http_server.hpp"

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace korvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
  std::vector<HttpRequest> seen;
  // Each connection is served on a thread of its own, so a client that keeps
  // its connection open (a pooled one) never holds up another client.
  std::vector<std::thread> connections;
  // Shared with the serving threads so the destructor can shut a socket down while a read blocks
  // on it. Entries are not removed, so the size also numbers the connections.
  std::vector<std::shared_ptr<tcp::socket>> sockets;

  // Records the request before looking up its route, so those answered with 404 are listed too.
  // "GET" with "/a?x=1" looks up "GET /a". The handler is copied and called without the lock, so
  // it may be slow or call `route` or `requests` itself.
  HttpResponse answer(const HttpRequest& r) {
    auto path = r.target.substr(0, r.target.find('?'));
    Handler h;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      auto it = routes.find(r.method + " " + path);
      if (it != routes.end()) h = it->second;
    }
    if (!h) return HttpResponse{404, "not found", "text/plain"};
    return h(r);
  }

  void serve_one(tcp::socket& socket, int connection) {
    beast::error_code ec;
    // Lives as long as the connection, because a read may already take in bytes of the next
    // request.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      bhttp::read(socket, buffer, req, ec);
      // Also the normal end: the client has closed, or the destructor has shut the socket down.
      if (ec) return;
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // The cast to unsigned char matters because `tolower` is undefined for negative values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();
      r.connection = connection;
      auto a = answer(r);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      res.set(bhttp::field::content_type, a.content_type);
      res.keep_alive(req.keep_alive());
      res.body() = a.body;
      // Sets the Content-Length from the body, so it must come after the body is filled in.
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // The flag is checked after a successful accept because the destructor wakes this loop with
      // a real connection.
      if (ec || stopping) return;
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      std::lock_guard lock(mu);
      sockets.push_back(shared);
      const int number = static_cast<int>(sockets.size());
      connections.emplace_back([this, shared, number] { serve_one(*shared, number); });
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free port; `port()` reads the chosen one back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->thread = std::thread([impl = impl_] { impl->accept_loop(); });
}

HttpServer::~HttpServer() {
  beast::error_code ec;
  // Wake the blocking accept by connecting once; the loop then sees the flag.
  impl_->stopping = true;
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  }
  impl_->acceptor.close(ec);
  // Once the accept thread has ended, no connection can be added to the lists emptied below.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Connections still open (kept alive by a client) are cut.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    connections = std::move(impl_->connections);
  }
  // Joined without the lock, since a connection thread may need it in `answer` before it can
  // finish.
  for (auto& t : connections) t.join();
}

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Can be called while the server runs; a second handler for the same method and path replaces the
// first.
void HttpServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[method + " " + path] = std::move(handler);
}

void HttpServer::respond(const std::string& method, const std::string& path, HttpResponse response) {
  route(method, path, [response](const HttpRequest&) { return response; });
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can walk it while new requests arrive.
  return impl_->seen;
}

unsigned short closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto p = a.local_endpoint().port();
  a.close();
  return p;
}

}  // namespace korvane::testing
