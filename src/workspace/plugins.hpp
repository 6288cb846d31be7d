// Plugin references (an alias, an owner/repo shorthand or a clone URL,
// optionally followed by "@" and a revision), their clones in the per-user
// cache ~/.korvane/plugins/<sha256>, and the skills folder inside a clone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace korvane::workspace {

// A reference resolved to the URL handed to git and an optional revision.
struct PluginRef {
  std::string url;
  std::optional<std::string> git_ref;
  bool operator==(const PluginRef&) const = default;
};

namespace plugins {

// The code-hosting service of the owner/repo shorthand.
inline constexpr std::string_view kPluginHost = "github.com";

// Bounds and switches of the clone runs (tests shrink and widen them).
struct Options {
  std::chrono::milliseconds git_timeout{300'000};
  // Also let file:// URLs through (tests clone local bare repositories).
  bool allow_file_urls = false;
  // Let git@host: URLs through.
  bool allow_ssh_urls = false;
};
Options& options();

// "owner/repo@stable" → (shorthand URL, "stable"); the "@" separates a
// revision only after the last "/".
PluginRef parse_plugin_ref(std::string_view reference);
// The clone URL of a spec: an alias, a URL as it stands, an owner/repo
// shorthand on the host, else the text unchanged.
std::string resolve_plugin_spec(std::string_view spec);
// ~/.korvane/plugins/<sha256 of url, or url "@" revision>.
Result<std::filesystem::path> cache_dir_for_ref(std::string_view url, const std::optional<std::string>& git_ref);
// Clones the reference into its cache folder, or refreshes the clone there;
// returns the folder.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_cached(PluginRef ref);
// The first of "skills", ".claude/skills", ".codex/skills", ".cursor/skills"
// in the clone that is a folder.
std::optional<std::filesystem::path> locate_skills_dir(const std::filesystem::path& clone);

// The user's home folder (HOME, else the password database).
std::optional<std::filesystem::path> home_dir();

}  // namespace plugins
}  // namespace korvane::workspace
