// The settings of the backend agent that works on a claimed task.
//
// Read only from the backend (as the `agent` value of a claimed task) and
// copied; never written back. Every field has a default, so an empty object
// is a complete agent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace korvane::backend {

struct ClaimedAgent {
  std::string name;
  std::optional<std::string> instructions;
  std::map<std::string, std::string> custom_env;
  std::vector<std::string> custom_args;
  // Only an explicit true lets the agent tool run without asking: a record
  // that omits the key, and a task without an agent, keep the tool's own
  // permission checks.
  bool dangerously_skip_permissions = false;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  bool show_terminal = false;
  std::vector<std::string> loaded_plugins;
  bool isolated_workdir = false;
  std::uint32_t max_concurrent_tasks = 1;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name, json::defaulted);
    f("instructions", s.instructions);
    f("custom_env", s.custom_env, json::defaulted);
    f("custom_args", s.custom_args, json::defaulted);
    f("dangerously_skip_permissions", s.dangerously_skip_permissions, json::defaulted);
    f("allowed_tools", s.allowed_tools, json::defaulted);
    f("disallowed_tools", s.disallowed_tools, json::defaulted);
    f("show_terminal", s.show_terminal, json::defaulted);
    f("loaded_plugins", s.loaded_plugins, json::defaulted);
    f("isolated_workdir", s.isolated_workdir, json::defaulted);
    f("max_concurrent_tasks", s.max_concurrent_tasks, json::defaulted);
  }

  bool operator==(const ClaimedAgent&) const = default;
};

}  // namespace korvane::backend

namespace korvane::json {

// An object (unknown keys dropped, a repeated key refused, absent keys at
// their defaults) or an array of at most eleven values in field order.
template <>
struct Codec<backend::ClaimedAgent> {
  template <typename W>
  static void write(W& w, const backend::ClaimedAgent& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, backend::ClaimedAgent& out);
};

}  // namespace korvane::json
