// A small blocking HTTP client on libcurl: one request, the whole answer.
// Proxies follow the backend client's rule: direct (no proxy at all, not even
// from the environment), the system's (libcurl's own discovery from
// HTTPS_PROXY/NO_PROXY and friends), or one custom proxy for every request.
#pragma once

#include <chrono>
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

}  // namespace korvane::http
