// A small real WebSocket server for tests on 127.0.0.1 with an ephemeral port
// (Boost.Beast), standing in for the backend's control channel. The same port
// answers plain HTTP requests by route (the backend's REST calls, such as the
// socket ticket), because the socket URL is derived from the backend's base
// URL. Every upgrade is recorded; the test drives each connection through its
// `WsPeer`: send text, binary data, Ping frames, a Close frame (with or without
// a code), or drop the TCP connection; and wait for what the client sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace korvane::testing {

// One frame the client sent.
struct WsFrame {
  enum class Kind { text, binary, close, pong } kind = Kind::text;
  std::string text;
  std::optional<std::uint16_t> close_code;  // for close, when the frame carried one
  std::chrono::steady_clock::time_point at;
};

class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The upgrade request: target (path and query) and headers (lower-case names).
  std::string target() const;
  std::map<std::string, std::string> headers() const;

  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  void ping();
  // A Close frame, with a code or without one.
  void close(std::optional<std::uint16_t> code);
  // Ends the TCP connection without a Close frame.
  void drop();

  // Waits for the next frame of one of these kinds the client sent (frames
  // are taken in order; others are kept for later calls). Nullopt when none
  // arrives within `limit` or the connection ends first.
  std::optional<WsFrame> next(std::initializer_list<WsFrame::Kind> kinds,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::optional<std::string> next_text(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every frame received so far.
  std::vector<WsFrame> frames() const;
  // Waits until the connection has ended (either side).
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool ended() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class WsServer {
 public:
  WsServer();
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  unsigned short port() const;

  // Plain HTTP requests (not upgrades) by method and path; others get 404.
  void route(const std::string& method, const std::string& path, HttpServer::Handler handler);
  std::vector<HttpRequest> requests() const;

  // Answers upgrade requests with this HTTP status instead of accepting them
  // (0: accept).
  void refuse_upgrades(int status);

  // Waits for the n-th accepted connection (0-based).
  std::optional<WsPeer> connection(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::size_t connection_count() const;

  // Called on the server's thread for every accepted connection, before any
  // frame is read (e.g. to close at once).
  void on_connect(std::function<void(WsPeer)> callback);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::testing
