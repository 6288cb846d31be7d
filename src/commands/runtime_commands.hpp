// The runtime registry commands of the pages: the registered runtimes, the
// user's custom CLI definitions, per-kind concurrency limits, model
// suggestions and scans of the machine's agent tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_seq.hpp"
#include "commands/commands.hpp"

namespace korvane::commands {

struct RuntimeDeleteCustomArgs {
  static constexpr std::string_view struct_name = "RuntimeDeleteCustomArgs";
  json::PathOrId kind;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind);
  }
};

struct RuntimeSetConcurrencyArgs {
  static constexpr std::string_view struct_name = "RuntimeSetConcurrencyArgs";
  json::PathOrId kind;
  std::uint32_t limit = 0;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind);
    f("limit", s.limit);
  }
};

struct RuntimeSuggestModelArgs {
  static constexpr std::string_view struct_name = "RuntimeSuggestModelArgs";
  std::string task;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("task", s.task);
  }
};

struct ForgetRuntimeArgs {
  static constexpr std::string_view struct_name = "ForgetRuntimeArgs";
  json::PathOrId runtime_id;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("runtime_id", s.runtime_id);
  }
};

// One runtime the backend registered on a rescan.
struct RescanRuntimeEntry {
  std::string id;    // the backend's runtime id
  std::string kind;  // the runtime type the backend recorded
  std::string name;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("kind", s.kind);
    f("name", s.name);
  }
};

struct RescanRuntimesResponse {
  std::string daemon_id;
  std::vector<RescanRuntimeEntry> runtimes;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("daemon_id", s.daemon_id);
    f("runtimes", s.runtimes);
  }
};

void register_runtime_commands(CommandTable& table);

}  // namespace korvane::commands
