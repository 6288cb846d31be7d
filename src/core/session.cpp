#include "core/session.hpp"

namespace korvane::session {

void SessionInfo::set_token(std::string new_token, std::optional<std::string> new_workspace_id,
                            std::optional<std::string> new_token_id, std::optional<std::int64_t> new_expires_at) {
  token = std::move(new_token);
  if (new_workspace_id) workspace_id = std::move(new_workspace_id);
  if (new_token_id) token_id = std::move(new_token_id);
  if (new_expires_at) expires_at = new_expires_at;
}

void SessionInfo::clear() { *this = SessionInfo{}; }

SharedSession new_shared_session() { return std::make_shared<SessionLock>(); }

}  // namespace korvane::session
