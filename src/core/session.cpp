#include "core/session.hpp"

namespace korvane::session {

void SessionInfo::set_token(std::string new_token, std::optional<std::string> new_workspace_id,
                            std::optional<std::string> new_token_id, std::optional<std::int64_t> new_expires_at) {
  // A new token is a new login: nothing of the previous one stays.
  token = std::move(new_token);
  workspace_id = std::move(new_workspace_id);
  token_id = std::move(new_token_id);
  expires_at = new_expires_at;
}

void SessionInfo::clear() { *this = SessionInfo{}; }

SharedSession new_shared_session() { return std::make_shared<SessionLock>(); }

}  // namespace korvane::session
