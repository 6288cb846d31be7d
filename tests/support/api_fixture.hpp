// A backend client for tests, pointed at a local test server, with or
// without a session token.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/api_client.hpp"
#include "core/startup_state.hpp"

namespace korvane::testing {

inline std::shared_ptr<ApiClient> make_api_client(const std::string& server_url,
                                                  std::optional<std::string> token = std::nullopt) {
  AppConfig config;
  config.server_url = server_url;
  auto session = session::new_shared_session();
  if (token) startup::write_now(*session, [&](session::SessionInfo& s) { s.set_token(*token); });
  auto client = ApiClient::create(std::make_shared<ConfigLock>(std::move(config)), session);
  if (!client) throw std::runtime_error(client.error().chain());
  return *client;
}

// A client together with the configuration and login session it reads, so a
// test can sign in and out, or change the server URL, daemon id or proxy.
struct ApiHarness {
  SharedConfig config;
  session::SharedSession session;
  std::shared_ptr<ApiClient> api;

  explicit ApiHarness(const std::string& server_url, std::optional<std::string> token = std::nullopt,
                      AppConfig base = {}) {
    base.server_url = server_url;
    config = std::make_shared<ConfigLock>(std::move(base));
    session = session::new_shared_session();
    set_token(std::move(token));
    auto client = ApiClient::create(config, session);
    if (!client) throw std::runtime_error(client.error().chain());
    api = *client;
  }
  void set_token(std::optional<std::string> token) {
    startup::write_now(*session, [&](session::SessionInfo& s) {
      if (token) s.set_token(*token);
      else s.clear();
    });
  }
  template <class F>
  void configure(F&& change) {
    startup::write_now(*config, [&](AppConfig& c) { change(c); });
  }
};

}  // namespace korvane::testing
