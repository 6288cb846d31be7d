// One task that the backend dispatched to this device, as it arrives in the
// reply of the device claim. Read only from the backend and copied; never
// written back.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "backend/claimed_agent.hpp"
#include "base/json.hpp"

namespace korvane::backend {

struct ClaimedTask {
  std::string id;
  std::string agent_id;
  std::string runtime_id;
  std::string daemon_id;
  std::optional<std::string> device_info;
  std::optional<std::string> project_id;
  std::optional<std::string> issue_id;
  std::optional<std::string> prompt;
  std::optional<std::string> prior_session_id;
  std::optional<std::string> prior_work_dir;
  std::optional<std::string> mode_id;
  std::optional<json::Value> input;
  std::optional<ClaimedAgent> agent;
  // Every other key of the task object with its value (a repeated one: the
  // last value).
  std::map<std::string, json::Value> extra;

  bool operator==(const ClaimedTask&) const = default;
};

}  // namespace korvane::backend

namespace korvane::json {

// An object only: a repeated named key is refused (a null counts as given),
// other keys land in `extra`, then `id`, `agent_id`, `runtime_id` and
// `daemon_id` must have been given, in that order. Not written.
template <>
struct Codec<backend::ClaimedTask> {
  static Result<void> read(const Node& n, backend::ClaimedTask& out);
};

}  // namespace korvane::json
