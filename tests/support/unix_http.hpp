// HTTP/1.1 requests to a server on a Unix socket (the hook server), one
// request per connection.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvane::testing {

struct UnixAnswer {
  unsigned status = 0;  // 0: no answer could be read
  std::string body;
  std::string content_type;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection; every header given as is.
UnixAnswer unix_http(const std::filesystem::path& socket, const std::string& method, const std::string& target,
                     const Headers& headers, const std::string& body);

// Whether something accepts connections on the socket.
bool can_connect_unix(const std::filesystem::path& socket);
// Waits (bounded, generously) until something accepts on the socket.
bool wait_listening_unix(const std::filesystem::path& socket);

}  // namespace korvane::testing
