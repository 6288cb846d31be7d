// Layer commands: the native commands of the pages. Uses the layers up to daemon.
// The desktop command interface (start-up's part of it): the managed state of
// the native commands and the dispatcher handed to the shell. The commands
// themselves are added by the command module; until then every invocation is
// answered with "unknown command `<name>`".
#pragma once

#include <memory>

#include "platform/shell.hpp"
#include "core/config.hpp"
#include "core/session.hpp"

namespace korvane {

class ApiClient;
class Daemon;

struct AppState {
  SharedConfig config;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<Daemon> daemon;
  session::SharedSession session;
};

void command_dispatcher(const platform::AppHandle& app, platform::Invocation invocation);

}  // namespace korvane
