// The user's settings (`config.json` in the per-user configuration directory).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/rwlock.hpp"

namespace korvane {

// The backend origin; the dashboard lives under it.
inline constexpr std::string_view kDefaultServerUrl = "https://korvane.app";
inline constexpr std::string_view kDefaultFrontendPath = "/dashboard/";
inline constexpr std::uint64_t kDefaultTaskTimeoutSecs = 1800;
inline constexpr const char* kTaskTimeoutEnv = "KORVANE_TASK_TIMEOUT_SECS";

struct RuntimeConsumptionLimit {
  bool enabled = false;
  std::uint64_t max_units_per_5h = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("enabled", s.enabled);
    f("max_units_per_5h", s.max_units_per_5h);
  }
  bool operator==(const RuntimeConsumptionLimit&) const = default;
};

enum class ProxyMode { none, system, custom };

struct AppConfig {
  std::string server_url;
  std::string frontend_url;
  std::string daemon_id;
  std::uint64_t poll_interval_secs = 3;
  std::uint64_t heartbeat_interval_secs = 15;
  std::uint64_t max_concurrent_tasks = 4;
  bool auto_launch_on_boot = false;
  bool auto_start_daemon = true;
  std::map<std::string, RuntimeConsumptionLimit> runtime_consumption_limits;
  std::uint64_t task_timeout_secs = kDefaultTaskTimeoutSecs;
  std::map<std::string, std::uint32_t> max_concurrent_sessions_per_kind;
  ProxyMode proxy_mode = ProxyMode::none;
  std::optional<std::string> proxy_url;  // may hold a password: never log it
  std::optional<std::string> default_ide;

  // Absent keys keep the value of the default record the reader starts from.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("server_url", s.server_url, json::defaulted);
    f("frontend_url", s.frontend_url, json::defaulted);
    f("daemon_id", s.daemon_id, json::defaulted);
    f("poll_interval_secs", s.poll_interval_secs, json::defaulted);
    f("heartbeat_interval_secs", s.heartbeat_interval_secs, json::defaulted);
    f("max_concurrent_tasks", s.max_concurrent_tasks, json::defaulted);
    f("auto_launch_on_boot", s.auto_launch_on_boot, json::defaulted);
    f("auto_start_daemon", s.auto_start_daemon, json::defaulted);
    f("runtime_consumption_limits", s.runtime_consumption_limits, json::defaulted);
    f("task_timeout_secs", s.task_timeout_secs, json::defaulted);
    f("max_concurrent_sessions_per_kind", s.max_concurrent_sessions_per_kind, json::defaulted);
    f("proxy_mode", s.proxy_mode, json::defaulted);
    f("proxy_url", s.proxy_url);
    f("default_ide", s.default_ide);
  }

  bool operator==(const AppConfig&) const = default;

  // A fresh default record: reads KORVANE_TASK_TIMEOUT_SECS and takes the
  // device identity. Never fails.
  static AppConfig defaults();
  AppConfig clone() const { return *this; }

  // `.korvane` in the user's home folder (HOME, else the password database).
  // Not created here.
  static Result<std::filesystem::path> config_dir();
  static Result<std::filesystem::path> config_path();

  // The load steps for one file: no file gives the defaults and writes
  // nothing; the device identity replaces `daemon_id`; a server URL that fails
  // the TLS check only warns. Errors: "reading config file", "parsing config
  // file".
  static Result<AppConfig> load_from_sync(const std::filesystem::path& path);
  static Result<AppConfig> load_sync();
  // The save steps: the folder is created 0700, the file replaced atomically
  // with mode 0600. A file there that does not parse is first moved aside to
  // `<name>.corrupt-<UTC stamp>`. Errors: "creating config dir", "writing
  // config file".
  static Result<void> save_to_sync(const AppConfig& config, const std::filesystem::path& path);
  static Result<void> save_sync(const AppConfig& config);

  // Awaitable forms for tasks. The file is small; the work runs on the calling
  // task.
  static boost::asio::awaitable<Result<AppConfig>> load();
  static boost::asio::awaitable<Result<AppConfig>> load_from(std::filesystem::path path);
  static boost::asio::awaitable<Result<void>> save(AppConfig config);
  static boost::asio::awaitable<Result<void>> save_to(AppConfig config, std::filesystem::path path);

  // The file's text: pretty, keys in field order, nulls written, no final
  // line feed.
  std::string to_file_text() const;
  // The reading rules of the file (no identity replacement, no URL check).
  static Result<AppConfig> parse_file_text(std::string_view text);
};

// The shared copy behind the application's read-write lock.
using ConfigLock = RwLock<AppConfig>;
using SharedConfig = std::shared_ptr<ConfigLock>;

// The value of KORVANE_TASK_TIMEOUT_SECS by the rule of the default record:
// an optional "+" then only decimal digits, within 64 bits; otherwise 1800.
std::uint64_t task_timeout_from_env(const char* value);

// nullopt when `url` may be the backend's base URL, else the refusal text.
// Plaintext http/ws only to loopback hosts; schemes other than http, https,
// ws and wss are refused.
std::optional<std::string> validate_server_url_tls(std::string_view url);

// Whether a request to `url` may carry the bearer token or a setup code:
// https/wss anywhere, http/ws only to a loopback host, nothing else.
bool url_may_receive_credentials(std::string_view url);

}  // namespace korvane

template <>
struct korvane::json::EnumNames<korvane::ProxyMode> {
  static constexpr std::array<std::string_view, 3> names = {"none", "system", "custom"};
};
