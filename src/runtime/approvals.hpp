// Approvals and elicitations: how a pending request ends, answered by a
// caller (pages, control channel, the AI judge) or denied by the reaper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/manager.hpp"

namespace korvane::runtime {

// Whether an answer may be given to the request: any answer when the prompt
// offered no options, else one of the offered ids.
bool is_offered(const PendingApproval& request, std::string_view option_id);

// The offered option that means "approve" or "deny" (`verdict`): an option
// with that very id, else the prompt's yes or no option ("y"/"yes", "n"/"no",
// or the labels Yes and No); for a prompt without options the verdict itself.
// None when the prompt offered nothing of that meaning.
std::optional<std::string> offered_option_for(const PendingApproval& request, std::string_view verdict);

}  // namespace korvane::runtime
