/*
 * Runs HTTP and WebSocket connections as coroutines on one io_context with a single thread, while
 * test threads wait on condition variables. accept_loop starts one serve per connection; serve
 * answers plain requests from the routes until an upgrade arrives, then moves the socket into a
 * WsPeer::Impl and reads frames until the connection ends. Sends travel the other way: a WsPeer
 * call posts an action to the server thread, where drain runs the queued actions one after
 * another.
 */
#include "support/ws_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace korvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// State of one upgraded connection, shared by its coroutines and the WsPeer handles. mu guards
// pending, all and is_ended. target and headers are filled in before the peer is published and
// stay unchanged afterwards, so they are read without the lock.
struct WsPeer::Impl {
  WsServer::Impl* server;  // outlives every connection it serves
  websocket::stream<beast::tcp_stream> ws;
  std::string target;
  std::map<std::string, std::string> headers;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Frames that next has not taken yet; all keeps the taken ones too.
  std::deque<WsFrame> pending;
  std::vector<WsFrame> all;
  bool is_ended = false;

  std::deque<std::function<awaitable<void>()>> writes;  // server thread only
  // True while a drain is running. It prevents a second drain, because a Beast stream allows only
  // one outstanding write at a time.
  bool writing = false;

  Impl(WsServer::Impl* s, tcp::socket sock) : server(s), ws(std::move(sock)) {}

  void record(WsFrame f) {
    f.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    pending.push_back(f);
    all.push_back(std::move(f));
    cv.notify_all();
  }
  // May run twice for one peer, from read_frames and from the server's destructor; the second call
  // changes nothing.
  void mark_ended() {
    std::lock_guard lock(mu);
    is_ended = true;
    cv.notify_all();
  }

  // Runs on the server thread: one write at a time, in order.
  static awaitable<void> drain(std::shared_ptr<Impl> self) {
    // The queue is tested again after each action, since more may have been posted while that one
    // was suspended.
    while (!self->writes.empty()) {
      // The local keeps the closure alive during the co_await: the coroutine reads its captures,
      // such as the text being sent, from the closure object and not from a copy.
      auto action = std::move(self->writes.front());
      self->writes.pop_front();
      // An action that throws is dropped, so the later ones still run and writing is still reset.
      try {
        co_await action();
      } catch (...) {
      }
    }
    // Nothing suspends between the empty check and this line, so an action posted meanwhile runs
    // later, sees false and starts a new drain.
    self->writing = false;
  }
  void enqueue(std::shared_ptr<Impl> self, std::function<awaitable<void>()> action);
};

// mu guards routes, seen, peers, on_connect and refuse_status; cv signals a new entry in peers. io
// is declared before acceptor because the acceptor is constructed from it.
struct WsServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, HttpServer::Handler> routes;
  std::vector<HttpRequest> seen;
  std::vector<std::shared_ptr<WsPeer::Impl>> peers;
  std::function<void(WsPeer)> on_connect;
  int refuse_status = 0;

  // Matches on method and path without the query: a GET for "/a?x=1" looks up "GET /a". The
  // request is recorded before the lookup, so one that ends in 404 is listed as well.
  HttpResponse answer(const HttpRequest& r) {
    auto path = r.target.substr(0, r.target.find('?'));
    HttpServer::Handler h;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      auto it = routes.find(r.method + " " + path);
      // The handler is copied so that it runs after the lock is released and can itself call route
      // or requests without a deadlock.
      if (it != routes.end()) h = it->second;
    }
    if (!h) return HttpResponse{404, "not found", "text/plain"};
    return h(r);
  }

  // Reads until the stream fails or closes. Pongs depend on this loop too, because Beast calls the
  // control callback only from within a read.
  static awaitable<void> read_frames(std::shared_ptr<WsPeer::Impl> peer) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await peer->ws.async_read(buffer, asio::as_tuple(use_awaitable));
      (void)n;
      // The Close is recorded before mark_ended, so a waiting next can still return it as a frame.
      if (ec == websocket::error::closed) {
        WsFrame f;
        f.kind = WsFrame::Kind::close;
        auto code = static_cast<std::uint16_t>(peer->ws.reason().code);
        // Beast reports 0 for a Close frame without a code; close_code then stays empty.
        if (code != 0) f.close_code = code;
        peer->record(std::move(f));
        break;
      }
      // A connection lost without a Close frame ends here and leaves no close entry.
      if (ec) break;
      WsFrame f;
      f.kind = peer->ws.got_text() ? WsFrame::Kind::text : WsFrame::Kind::binary;
      f.text = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // text of this one.
      buffer.consume(buffer.size());
      peer->record(std::move(f));
    }
    peer->mark_ended();
  }

  // Serves one TCP connection. The buffer lives across requests because a read can already pick up
  // bytes of the following one.
  static awaitable<void> serve(Impl* self, tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, req, asio::as_tuple(use_awaitable));
      (void)n;
      if (ec) co_return;
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // tolower is undefined for negative values, hence the cast to unsigned char.
        // "Content-Type" is stored as "content-type"; when a name repeats, the last value stays.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
      }
      r.body = req.body();

      if (websocket::is_upgrade(req)) {
        // Copied out under the lock, which must not be held across a co_await.
        int refuse = 0;
        {
          std::lock_guard lock(self->mu);
          refuse = self->refuse_status;
        }
        if (refuse != 0) {
          bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(refuse), req.version()};
          res.body() = "refused";
          res.keep_alive(false);
          res.prepare_payload();
          (void)co_await bhttp::async_write(socket, res, asio::as_tuple(use_awaitable));
          beast::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          co_return;
        }
        // The socket belongs to the peer from here on; the local one is moved from and must not be
        // used again.
        auto peer = std::make_shared<WsPeer::Impl>(self, std::move(socket));
        peer->target = r.target;
        peer->headers = r.headers;
        // The upgrade request has been read already, so it is passed in instead of being read from
        // the stream.
        auto [aec] = co_await peer->ws.async_accept(req, asio::as_tuple(use_awaitable));
        if (aec) co_return;
        // The stream stores this callback and the peer owns the stream, so a shared_ptr here would
        // form a cycle and the peer would never be freed.
        peer->ws.control_callback([weak = std::weak_ptr<WsPeer::Impl>(peer)](websocket::frame_type kind,
                                                                               beast::string_view) {
          auto p = weak.lock();
          if (p && kind == websocket::frame_type::pong) {
            WsFrame f;
            f.kind = WsFrame::Kind::pong;
            p->record(std::move(f));
          }
        });
        std::function<void(WsPeer)> hook;
        {
          // Only a completed handshake is published, so refused and failed upgrades take no index
          // in connection().
          std::lock_guard lock(self->mu);
          self->peers.push_back(peer);
          hook = self->on_connect;
          self->cv.notify_all();
        }
        // Called without the lock, so the hook can use the server. What it sends is only posted,
        // and runs once this coroutine suspends.
        if (hook) hook(WsPeer(peer));
        co_await read_frames(peer);
        co_return;
      }

      auto a = self->answer(r);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), req.version()};
      res.set(bhttp::field::content_type, a.content_type);
      res.keep_alive(req.keep_alive());
      res.body() = a.body;
      res.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(socket, res, asio::as_tuple(use_awaitable));
      (void)wn;
      // Ends the connection after a failed write or when the client did not ask for keep-alive.
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    // Closes only the sending side, after the last response; the socket itself closes when the
    // coroutine ends.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Every connection gets a coroutine of its own, so a long-lived WebSocket does not hold up
  // further accepts.
  static awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
    }
  }
};

// Callable from any thread: posting moves all access to writes and writing onto the server thread
// and keeps the order of the calls. The captured self keeps the connection alive until the action
// has been queued.
void WsPeer::Impl::enqueue(std::shared_ptr<Impl> self, std::function<awaitable<void>()> action) {
  auto& io = self->server->io;
  asio::post(io, [self, action = std::move(action)]() mutable {
    self->writes.push_back(std::move(action));
    if (!self->writing) {
      self->writing = true;
      asio::co_spawn(self->server->io, drain(self), asio::detached);
    }
  });
}

// ---------------------------------------------------------------------------

std::string WsPeer::target() const { return impl_->target; }
std::map<std::string, std::string> WsPeer::headers() const { return impl_->headers; }

// The text is captured by value because the call returns before the write starts. A write error is
// discarded; the test sees a broken connection through the reading side.
void WsPeer::send_text(const std::string& text) {
  auto p = impl_;
  p->enqueue(p, [p, text]() -> awaitable<void> {
    p->ws.text(true);
    (void)co_await p->ws.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
  });
}

void WsPeer::send_binary(const std::string& data) {
  auto p = impl_;
  p->enqueue(p, [p, data]() -> awaitable<void> {
    p->ws.binary(true);
    (void)co_await p->ws.async_write(asio::buffer(data), asio::as_tuple(use_awaitable));
    // The message type is a setting of the stream and stays until changed, so it goes back to text
    // here.
    p->ws.text(true);
  });
}

// The client's answer shows up as a pong frame, recorded by the control callback.
void WsPeer::ping() {
  auto p = impl_;
  p->enqueue(p, [p]() -> awaitable<void> {
    (void)co_await p->ws.async_ping({}, asio::as_tuple(use_awaitable));
  });
}

void WsPeer::close(std::optional<std::uint16_t> code) {
  auto p = impl_;
  p->enqueue(p, [p, code]() -> awaitable<void> {
    websocket::close_reason reason;
    // Without a code the reason stays at its default, and the Close frame is sent with no payload.
    if (code) reason.code = *code;
    (void)co_await p->ws.async_close(reason, asio::as_tuple(use_awaitable));
  });
}

// Queued like a send, so messages sent earlier are written first. The pending read then fails, and
// read_frames marks the end.
void WsPeer::drop() {
  auto p = impl_;
  p->enqueue(p, [p]() -> awaitable<void> {
    beast::error_code ignored;
    beast::get_lowest_layer(p->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(p->ws).socket().close(ignored);
    co_return;
  });
}

std::optional<WsFrame> WsPeer::next(std::initializer_list<WsFrame::Kind> kinds, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  std::optional<WsFrame> out;
  // The predicate also takes the frame. With text and pong pending and only pong asked for, the
  // pong is removed and the text stays for a later call. The end is checked last, so frames that
  // arrived before it can still be taken.
  auto found = [&] {
    for (auto it = impl_->pending.begin(); it != impl_->pending.end(); ++it) {
      for (auto k : kinds) {
        if (it->kind == k) {
          out = *it;
          impl_->pending.erase(it);
          return true;
        }
      }
    }
    return impl_->is_ended;
  };
  // The result is not needed, as out stays empty on a timeout or an end. The predicate runs before
  // any waiting, so even a zero limit returns a frame that is already there.
  impl_->cv.wait_for(lock, limit, found);
  return out;
}

std::optional<std::string> WsPeer::next_text(std::chrono::milliseconds limit) {
  auto f = next({WsFrame::Kind::text}, limit);
  if (!f) return std::nullopt;
  return f->text;
}

std::vector<WsFrame> WsPeer::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->all;
}

bool WsPeer::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->is_ended; });
}

bool WsPeer::ended() const {
  std::lock_guard lock(impl_->mu);
  return impl_->is_ended;
}

// ---------------------------------------------------------------------------

WsServer::WsServer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port; port() reads the chosen one back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening starts before the constructor returns, so a client can connect at once, even if the
  // thread is not running yet.
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns immediately when there is no work. The
  // pending accept then keeps it going.
  asio::co_spawn(impl_->io, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

// The thread is stopped and joined first, so no coroutine can touch the sockets closed below.
WsServer::~WsServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::vector<std::shared_ptr<WsPeer::Impl>> peers;
  {
    std::lock_guard lock(impl_->mu);
    peers.swap(impl_->peers);
  }
  for (auto& p : peers) {
    beast::error_code ignored;
    beast::get_lowest_layer(p->ws).socket().close(ignored);
    // The stopped coroutines no longer get to do this, and a test waiting in next or wait_ended
    // would sit out its full limit.
    p->mark_ended();
  }
}

std::string WsServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
unsigned short WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

// A second call for the same method and path replaces the handler. The key must have the form that
// answer builds, such as "GET /a".
void WsServer::route(const std::string& method, const std::string& path, HttpServer::Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[method + " " + path] = std::move(handler);
}

std::vector<HttpRequest> WsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void WsServer::refuse_upgrades(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
}

// Index 0 waits until one peer exists. Ended connections stay in the list, so an index keeps its
// meaning.
std::optional<WsPeer> WsServer::connection(std::size_t index, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->peers.size() > index; })) return std::nullopt;
  return WsPeer(impl_->peers[index]);
}

std::size_t WsServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peers.size();
}

void WsServer::on_connect(std::function<void(WsPeer)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->on_connect = std::move(callback);
}

}  // namespace korvane::testing
