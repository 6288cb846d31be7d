// Sandbox wrapping: runs a launch command under an operating-system sandbox.
//
// `sandbox::wrap` rewrites a command in place so that a sandbox launcher runs
// its program, and returns the name of the profile it applied. On Linux the
// default profile is bubblewrap: the host is bound read-only, and only the
// session's workspace, a private /tmp and the user's ~/.cache are writable.
// The macOS profile (a `sandbox-exec` profile file) is still produced on
// request, for a machine that has `sandbox-exec`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/adapter.hpp"
#include "base/error.hpp"

namespace korvane::runtime::sandbox {

// Profile names as `wrap` returns them.
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kMacos = "macos";
inline constexpr std::string_view kLinuxBwrap = "linux-bwrap";
inline constexpr std::string_view kWindowsNoop = "windows-noop";

// Wraps `command` in the sandbox named by `profile` ("", "auto", "macos",
// "none", "linux-bwrap", "windows-noop"; compared exactly). `workspace` must
// be absolute; it is the writable area. `session_id` names the macOS profile
// file, written to the folder `sandbox` of `base_dir`. On failure the
// command is left as it was.
Result<std::string> wrap(agents::LaunchCommand& command, std::string_view profile,
                         const std::filesystem::path& workspace, std::string_view session_id,
                         const std::filesystem::path& base_dir);

// The `sandbox-exec` profile text for `workspace`: everything may be read and
// run; writes only in the workspace, /tmp, /private/tmp and
// $HOME/Library/Caches ("/" standing in for an unset HOME).
std::string build_macos_profile(const std::filesystem::path& workspace);

// Replaces `command` by one whose program is `wrapper`, with `wrapper_args`,
// then the wrapped program and its arguments. The working directory and the
// environment changes carry over; nothing else does.
void rewrite_with_wrapper(agents::LaunchCommand& command, std::string_view wrapper,
                          const std::vector<std::string>& wrapper_args);

// The bubblewrap arguments for `workspace` (before the wrapped program):
// read-only host, /dev, /proc, a private /tmp, the workspace and `cache_dir`
// (when not empty) writable, and the sandbox dies with its parent.
std::vector<std::string> bwrap_args(const std::filesystem::path& workspace, const std::filesystem::path& cache_dir);

}  // namespace korvane::runtime::sandbox
