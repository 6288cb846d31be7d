// While the app runs, the hook gate's files and socket are kept in place:
// every few seconds the files are checked and put back (telling the user,
// `gate_report::restore_hook_files`), and a socket that was removed or
// replaced is bound again, so a moved or deleted `~/.korvane` or socket
// folder does not leave later tool calls ungated until the next start.
#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "hooks/hook_server.hpp"

namespace korvane::hooks::gate_watch {

inline constexpr std::chrono::milliseconds kPeriod{2000};

// Watches for as long as the process runs; `socket` is the path the server
// listens on, `state` the server's (its secret must be valid).
boost::asio::awaitable<void> watch(HookServerState state, std::filesystem::path socket,
                                   std::chrono::milliseconds period = kPeriod);

}  // namespace korvane::hooks::gate_watch
