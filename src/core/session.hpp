// The backend login session of this device, held in memory only: every start
// of the application begins signed out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/rwlock.hpp"

namespace korvane::session {

struct SessionInfo {
  // Expiry of the token in Unix seconds, as given when it was set.
  std::optional<std::int64_t> expires_at;
  // Sent as the bearer token by the backend client. Never log it.
  std::optional<std::string> token;
  std::optional<std::string> token_id;
  std::optional<std::string> workspace_id;

  // Sets the token and the other three fields as given (absent when not).
  void set_token(std::string new_token, std::optional<std::string> new_workspace_id = std::nullopt,
                 std::optional<std::string> new_token_id = std::nullopt,
                 std::optional<std::int64_t> new_expires_at = std::nullopt);
  // Makes all four fields absent (signed out).
  void clear();

  bool operator==(const SessionInfo&) const = default;
};

// One shared holder per process; the record inside always exists.
using SessionLock = RwLock<SessionInfo>;
using SharedSession = std::shared_ptr<SessionLock>;

// A new holder around a record with all fields absent.
SharedSession new_shared_session();

}  // namespace korvane::session
