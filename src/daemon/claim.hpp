// Task claiming: one claim iteration asks the backend for the device's
// pending tasks and looks at each one: a task that did not read, or whose id
// is refused, is reported failed (when its id can go into a path) and the
// others go on; a task that already runs here is left alone; one with no
// local runtime binding or whose (project, agent) slot is full is reported
// failed with that reason, so the backend can hand it out again; a task this
// app run has reported already is left alone; an answer that comes after
// the claiming run was stopped starts nothing and reports its tasks
// cancelled. Every other task gets a slot and a detached background task
// that runs the task runner. The slot is given back when the task's session
// ends, before its final report goes out. Iterations
// come from the run loop's ticker ("fallback_ticker") and from the control
// channel ("ws_push"); they may overlap and share the slot table, whose check
// and reservation are one step under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/claimed_agent.hpp"
#include "daemon/daemon.hpp"

namespace korvane::daemon {

// The summary of a task a claim brought after the daemon was stopped.
inline constexpr std::string_view kStoppedBeforeStartSummary = "the device was stopped before the task started";

}  // namespace korvane::daemon

namespace korvane::daemon::claim {

// The slot key of a task (project id, none as the empty text; agent id) and
// its limit (the agent's max_concurrent_tasks raised to 1; 1 without agent).
struct SlotRule {
  SlotKey key;
  std::uint32_t limit = 1;
};
SlotRule slot_rule(const std::optional<std::string>& project_id, const std::string& agent_id,
                   const std::optional<backend::ClaimedAgent>& agent);

// What one task of a claim reply gets, decided under one hold of the slot
// table's lock: a reserved slot with its binding, a full slot (the count
// found), or no binding for its runtime id.
enum class Admission { reserved, slot_full, no_binding };
struct AdmissionResult {
  Admission outcome = Admission::no_binding;
  std::uint32_t current = 0;
  std::shared_ptr<const RuntimeBinding> binding;
};
AdmissionResult admit(SlotTable& slots, const BindingList& bindings, const SlotRule& rule,
                      std::string_view runtime_id);

}  // namespace korvane::daemon::claim
