// The session and thread actions of the control channel: each command's work
// on the runtime manager, the daemon or the backend client, and the backend
// calls the channel makes (its ticket and the forgetting of a runtime).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "daemon/daemon_ws_commands.hpp"
#include "platform/shell.hpp"

namespace korvane {
class ApiClient;
namespace runtime {
class RuntimeManager;
}
}  // namespace korvane

namespace korvane::daemon {

// The backend's reply to a re-registration, as far as the channel reports it.
struct RescanRuntime {
  std::string id;
  std::string name;
  std::string type;
};
struct RescanReply {
  std::string daemon_id;
  std::vector<RescanRuntime> runtimes;
};

// What the channel needs of the daemon, handed in by the daemon's run.
struct ControlDaemon {
  // The daemon's record of recently seen command ids; it outlives connections.
  std::shared_ptr<CommandDedup> dedup;
  // One claim iteration with this trigger label ("ws_push"); logs its own
  // failures and skips when there are no runtime bindings yet.
  std::function<boost::asio::awaitable<void>(std::string trigger)> trigger_claim_now;
  // Scans the agent tools again and re-registers them with the backend.
  std::function<boost::asio::awaitable<Result<RescanReply>>()> force_rescan;
};

// The command context: the optional desktop-shell handle (carried, not used
// by any action) and the shared handles.
struct ControlContext {
  platform::AppHandle app;
  std::shared_ptr<runtime::RuntimeManager> manager;
  std::shared_ptr<ApiClient> api;
  ControlDaemon daemon;
};

// Carries out one action (the dispatcher's runner calls it with its own copy
// of the context).
boost::asio::awaitable<Result<json::Value>> run_session_action(ControlContext ctx, SessionAction action);

// The runner handed to the dispatcher for one command.
SessionActionRunner make_action_runner(ControlContext ctx);


}  // namespace korvane::daemon
