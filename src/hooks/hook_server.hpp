// Layer hooks: the local hook gate (server, policies, trusted commands, the managed Claude hook).
// Uses the layers up to runtime.
// The local hook endpoint's task (start-up's part of it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace korvane {

class ApiClient;
class WorkbenchRegistry;

struct HookServerState {
  platform::AppHandle app;
  std::optional<std::string> secret;  // absent: every hook call is rejected
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<WorkbenchRegistry> workbench;
};

namespace hook_server {

// Serves hook calls for the rest of the process, reporting its problems in
// its own log lines. Not built yet: it logs that the hook gate is inactive
// and returns.
void run(HookServerState state);

}  // namespace hook_server
}  // namespace korvane
