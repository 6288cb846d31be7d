// The updater commands of the pages: is there a newer release, and install
// it. The updater reads a release feed (JSON) from the feed endpoint, picks
// this platform's entry, downloads the release and installs it only after its
// Ed25519 signature has been checked against the release-signing public key.
// Without a public key updating is disabled and nothing is fetched.
//
// The feed:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2025-03-01T09:05:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64>"}}}
// `signature` is the base64 form of the 64-byte Ed25519 signature of the
// downloaded file; the public key is the base64 form of the 32-byte raw key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/shell.hpp"

namespace korvane::commands {

// Whether KORVANE_UPDATER_ENDPOINT and KORVANE_UPDATER_PUBKEY may replace
// the built-in feed and signing key: in a debug build only.
#ifdef NDEBUG
inline constexpr bool kUpdaterOverridesAllowed = false;
#else
inline constexpr bool kUpdaterOverridesAllowed = true;
#endif
inline constexpr const char* kUpdaterEndpointEnv = "KORVANE_UPDATER_ENDPOINT";
inline constexpr const char* kUpdaterPubkeyEnv = "KORVANE_UPDATER_PUBKEY";
inline constexpr const char* kUpdaterAuthTokenEnv = "KORVANE_UPDATER_AUTH_TOKEN";
inline constexpr const char* kUpdaterAuthSchemeEnv = "KORVANE_UPDATER_AUTH_SCHEME";
inline constexpr std::string_view kCurrentVersion = "0.1.5";
inline constexpr std::chrono::seconds kUpdaterTimeout{20};

struct UpdateStatus {
  bool enabled = false;
  std::string current;
  std::string latest;
  bool update_available = false;
  std::string endpoint;
  std::string target;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("enabled", s.enabled);
    f("current", s.current);
    f("latest", s.latest);
    f("update_available", s.update_available);
    f("endpoint", s.endpoint);
    f("target", s.target);
    f("notes", s.notes);
    f("pub_date", s.pub_date);
  }
  bool operator==(const UpdateStatus&) const = default;
};

struct InstallUpdateResult {
  bool enabled = false;
  bool installed = false;
  std::optional<std::string> version;
  bool restart_requested = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("enabled", s.enabled);
    f("installed", s.installed);
    f("version", s.version);
    f("restart_requested", s.restart_requested);
  }
  bool operator==(const InstallUpdateResult&) const = default;
};

// The variable's trimmed text when it is set and not blank, else the trimmed
// built-in value when that is not blank, else none.
std::optional<std::string> env_or_build_var(const char* name, std::optional<std::string_view> built_in);
// The authorization scheme, "Bearer" unless the variable names another.
std::string configured_updater_auth_scheme();
// The built-in feed: the origin of the default server URL + "/releases/latest.json".
std::string default_updater_endpoint();
std::string resolved_updater_endpoint();
// The feed entry of this machine: "linux-" and the architecture.
std::string updater_target();

// Semantic-version order of two version texts (an optional "v" in front,
// numeric major.minor.patch, pre-releases before their release); none when
// either cannot be read.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// An RFC 3339 time shown as "2025-03-01 9:05:00.0 +00:00:00" in its own
// offset; none when it cannot be read.
std::optional<std::string> format_pub_date(std::string_view rfc3339);
// Whether `signature` (base64) is a valid Ed25519 signature of `data` under
// `pubkey` (base64 of the raw key); the reason when not.
Result<void> verify_release_signature(std::string_view pubkey, std::string_view signature, std::string_view data);

// One newer release of the feed.
struct ReleaseInfo {
  std::string current_version;
  std::string version;
  std::string target;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // formatted
  std::string url;
  std::string signature;
};

// The updater of one call, built from the environment and the shell's key.
class Updater {
 public:
  struct Settings {
    std::string endpoint;
    std::string pubkey;
    std::string target;
    std::chrono::seconds timeout = kUpdaterTimeout;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string current_version = std::string(kCurrentVersion);
  };
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }
  // Fetches the feed; none when it offers nothing newer for this target.
  Result<std::optional<ReleaseInfo>> check() const;
  // Downloads the release and checks its signature; the verified bytes.
  Result<std::string> download(const ReleaseInfo& release) const;
  // Replaces `target` (atomically, mode 0755) with verified bytes.
  static Result<void> install(const std::string& bytes, const std::filesystem::path& target);

 private:
  Settings settings_;
};

// The public key: the variable, else the one built into the shell.
std::optional<std::string> resolved_updater_pubkey(const platform::AppHandle& app);
// Errors: "auto-update public key is not configured for this build", the
// URL parser's message for an unusable endpoint, and the refusal to send the
// authorization token in clear text off this machine.
Result<Updater> build_updater(const platform::AppHandle& app);
UpdateStatus disabled_update_status();

// The file an installed release replaces: the running executable.
Result<std::filesystem::path> running_executable();

boost::asio::awaitable<Result<UpdateStatus>> check_for_updates(platform::AppHandle app);
// `install_path` none: the running executable.
boost::asio::awaitable<Result<InstallUpdateResult>> install_update(
    platform::AppHandle app, std::optional<std::filesystem::path> install_path = std::nullopt);

}  // namespace korvane::commands
