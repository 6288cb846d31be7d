// How an agent tool that reads its prompt on stdin is launched: the builder
// every such adapter shares, Claude's included.
#pragma once

#include <string_view>

#include "agents/adapter.hpp"

namespace korvane::agents::adapters {

// The launch of an agent tool that reads its prompt on stdin: the program
// named by "KORVANE_RUNTIME_BIN" in the context's environment, else
// `default_program`; the context's `args` only; working directory `cwd`; all
// three streams piped; the context's environment added except
// "KORVANE_RUNTIME_BIN". Never fails.
LaunchCommand build_stdin_command(std::string_view default_program, const SessionContext& ctx);

}  // namespace korvane::agents::adapters
