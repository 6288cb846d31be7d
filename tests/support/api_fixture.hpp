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

}  // namespace korvane::testing
