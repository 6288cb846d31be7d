// A small blocking HTTP client on libcurl: one request, the whole answer.
// Proxies follow the backend client's rule: direct (no proxy at all, not even
// from the environment), the system's (the environment's proxy variables in
// either case: https_proxy/HTTPS_PROXY, http_proxy/HTTP_PROXY,
// all_proxy/ALL_PROXY, with no_proxy/NO_PROXY), or one custom proxy for every
// request, the environment ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace korvane::http {

enum class ProxyKind { Direct, System, Custom };


struct ClientOptions {
  std::string user_agent;
  ProxyKind proxy = ProxyKind::Direct;
  std::string proxy_url;  // for Custom; may hold a password: never log it
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds timeout{30000};
  // The largest reply body read; a longer one ends the request with
  // "reply body larger than N bytes" (nothing of it is kept).
  std::size_t max_body_bytes = SIZE_MAX;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends the request; fails only when it cannot be sent or no answer arrives
// (libcurl's description). Any HTTP status is an answer.
Result<Response> send(const ClientOptions& options, const Request& request);

// One configured client whose requests share a pool of open connections (and
// the DNS cache and TLS sessions), so a second request to the same host reuses
// the first one's connection. Thread-safe: any number of requests may run at
// once from any threads. The pool closes when the last holder lets go.
class Client {
 public:
  // Fails when libcurl cannot give a handle ("building the HTTP client").
  static Result<std::shared_ptr<const Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> send(const Request& request) const;
  const ClientOptions& options() const { return options_; }

  struct Share;

 private:
  Client() = default;
  ClientOptions options_;
  std::unique_ptr<Share> share_;
};

}  // namespace korvane::http
