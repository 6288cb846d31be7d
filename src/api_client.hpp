// The backend client (start-up's part of it): built once from the
// configuration lock and the login-session holder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "error.hpp"
#include "config.hpp"
#include "session.hpp"

namespace korvane {

inline constexpr std::string_view kUserAgent = "Korvane-Desktop/0.1.5";

// How requests reach the network.
struct ProxyRule {
  enum class Kind { Direct, System, Custom };
  Kind kind = Kind::Direct;
  std::string url;  // for Custom
  bool operator==(const ProxyRule&) const = default;
};

class ApiClient {
 public:
  // Reads proxy_mode/proxy_url without waiting for the lock (a busy lock
  // counts as "none"), checks that the HTTP client can be built and that a
  // custom proxy URL is usable ("building proxy from <url>").
  static Result<std::shared_ptr<ApiClient>> create(SharedConfig config,
                                                   session::SharedSession session);

  // The login session's token, if one is held.
  std::optional<std::string> token() const;

  const ProxyRule& proxy() const { return proxy_; }
  std::string_view user_agent() const { return kUserAgent; }
  const SharedConfig& config() const { return config_; }
  const session::SharedSession& session() const { return session_; }

  // The rule a proxy setting selects; fails for a custom URL that cannot be
  // used.
  static Result<ProxyRule> proxy_rule(ProxyMode mode,
                                      const std::optional<std::string>& url);

 private:
  ApiClient() = default;
  SharedConfig config_;
  session::SharedSession session_;
  ProxyRule proxy_;
};

}  // namespace korvane
