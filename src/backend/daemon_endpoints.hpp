// Interim: the device, runtime and task records of the backend that the daemon
// uses, until the backend client's own records and endpoints replace them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "backend/claimed_agent.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
namespace korvane::backend {
struct RegisterRuntime {
  std::string name, type; std::optional<std::string> version; std::string status, path; std::optional<std::string> account;
  // One field list serves every use of the record: `S` is deduced as const or mutable, so the same
  // calls can hand out members to write or to fill. A member left out here is invisible to the
  // JSON code.
  template <class S, class F> static void fields(S& s, F&& f) {
    f("name", s.name); f("type", s.type); f("version", s.version); f("status", s.status); f("path", s.path); f("account", s.account);
  }
};
// Nests the runtimes, whose own `fields` describes each element of the array.
struct RegisterRequest {
  std::string daemon_id; std::optional<std::string> workspace_id; std::string device_name, platform; std::vector<RegisterRuntime> runtimes;
  template <class S, class F> static void fields(S& s, F&& f) {
    f("daemon_id", s.daemon_id); f("workspace_id", s.workspace_id); f("device_name", s.device_name); f("platform", s.platform); f("runtimes", s.runtimes);
  }
};
struct RegisterResponseRuntime {
  std::string id, type, name;
  // Only `name` is marked as defaulted, so a reply may omit it; `id` and `type` carry no such
  // mark.
  template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("type", s.type); f("name", s.name, json::defaulted); }
};
struct RegisterResponse {
  std::string daemon_id; std::vector<RegisterResponseRuntime> runtimes;
  // Both members are marked as defaulted, so an empty object reads as a response with no runtimes.
  template <class S, class F> static void fields(S& s, F&& f) { f("daemon_id", s.daemon_id, json::defaulted); f("runtimes", s.runtimes, json::defaulted); }
};
struct RunningTaskRef {
  std::string id, agent_id, project_id;
  // A reference needs just its `id`; the agent and project may be missing and then stay empty
  // strings, which callers have to expect.
  template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("agent_id", s.agent_id, json::defaulted); f("project_id", s.project_id, json::defaulted); }
};
struct ClaimedTask {
  std::string id, agent_id, runtime_id, daemon_id;
  std::optional<std::string> device_info, project_id, issue_id, prompt, prior_session_id, prior_work_dir, mode_id;
  // Kept as a generic JSON value, so its shape is not checked when the task is read.
  std::optional<json::Value> input;
  std::optional<ClaimedAgent> agent;
  template <class S, class F> static void fields(S& s, F&& f) {
    // These four ids are plain strings without the defaulted mark, while the members after them
    // are optional and can tell an absent value from an empty one.
    f("id", s.id); f("agent_id", s.agent_id); f("runtime_id", s.runtime_id); f("daemon_id", s.daemon_id);
    f("device_info", s.device_info); f("project_id", s.project_id); f("issue_id", s.issue_id); f("prompt", s.prompt);
    f("prior_session_id", s.prior_session_id); f("prior_work_dir", s.prior_work_dir); f("mode_id", s.mode_id);
    f("input", s.input); f("agent", s.agent);
  }
};
struct DeviceClaimResponse {
  std::vector<ClaimedTask> tasks;
  // With `tasks` defaulted, a reply of `{}` means nothing was claimed.
  template <class S, class F> static void fields(S& s, F&& f) { f("tasks", s.tasks, json::defaulted); }
};
bool is_unauthenticated(const Error& e);
}  // namespace korvane::backend
