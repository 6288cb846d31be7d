// A small real HTTP/1.1 server for tests on 127.0.0.1 with an ephemeral port
// (Boost.Beast). Routes answer by method and path; every request is recorded.
// Unknown routes get 404.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  unsigned short port() const;

  // Answers `method path` (the target without its query) with the handler.
  void route(const std::string& method, const std::string& path, Handler handler);
  // The same answer every time.
  void respond(const std::string& method, const std::string& path, HttpResponse response);

  std::vector<HttpRequest> requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
unsigned short closed_port();

}  // namespace korvane::testing
