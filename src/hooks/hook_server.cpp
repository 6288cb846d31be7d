#include "hooks/hook_server.hpp"

#include "base/logging.hpp"

namespace korvane::hook_server {

void run(HookServerState state) {
  logging::info("korvane_lib::hook_server", "hook server not available in this build; hook calls fail closed",
                {{"has_secret", state.secret.has_value()}});
}

}  // namespace korvane::hook_server
