#include "commands/commands.hpp"

namespace korvane {

void command_dispatcher(const platform::AppHandle&, platform::Invocation invocation) {
  if (invocation.responder) {
    invocation.responder->reject(json::Value("unknown command `" + invocation.command + "`"));
  }
}

}  // namespace korvane
