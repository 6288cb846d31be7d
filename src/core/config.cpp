/*
 * Reads and writes the user's settings as JSON and decides which server URLs are acceptable.
 * Loading resolves a path, parses the text over a record filled by defaults(), then puts the
 * device identity into daemon_id. Saving renders the record, deals with an existing file that does
 * not parse, and only then replaces it. Failures travel back as Result errors, with a context
 * string naming the file step that failed. The awaitable functions wrap the synchronous ones, and
 * the two URL functions apply similar scheme and loopback rules.
 */
#include "core/config.hpp"
#include "base/logging.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/device_id.hpp"
#include "base/fsutil.hpp"
#include "base/url_util.hpp"

namespace korvane {

namespace {
constexpr std::string_view kLogTarget = "korvane_lib::config";
}  // namespace

namespace {

constexpr std::size_t kLogTextLimit = 200;

std::string cut(std::string_view text) {
  // The byte cut can land inside a multi-byte character, so the UTF-8 clean-up has to come after
  // it.
  return json::sanitize_utf8(text.substr(0, std::min(text.size(), kLogTextLimit)));
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then. The entry's
  // strings point into this buffer, so it must live until pw_dir has been copied into the path.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves the result pointer null,
  // so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir) {
    return std::filesystem::path(out->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// Any character that breaks the rule discards the whole value instead of keeping the digits read
// so far: "90s" and "-5" give 1800, while "+90" gives 90. Zero is returned as 0, not replaced by
// the default.
std::uint64_t task_timeout_from_env(const char* value) {
  if (!value) return kDefaultTaskTimeoutSecs;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultTaskTimeoutSecs;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultTaskTimeoutSecs;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly the 64-bit maximum and is
    // accepted, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (n > (kMax - d) / 10) return kDefaultTaskTimeoutSecs;
    n = n * 10 + d;
  }
  return n;
}

AppConfig AppConfig::defaults() {
  AppConfig c;
  c.server_url = std::string(kDefaultServerUrl);
  c.frontend_url = std::string(kDefaultServerUrl) + std::string(kDefaultFrontendPath);
  c.daemon_id = device_id::device_unique_id();
  c.task_timeout_secs = task_timeout_from_env(std::getenv(kTaskTimeoutEnv));
  return c;
}

Result<std::filesystem::path> AppConfig::config_dir() {
  auto home = home_dir();
  if (!home) return fail("unable to resolve $HOME for config dir");
  return *home / ".korvane";
}

Result<std::filesystem::path> AppConfig::config_path() {
  auto dir = config_dir();
  if (!dir) return fail(std::move(dir).error());
  return *dir / "config.json";
}

std::string AppConfig::to_file_text() const { return json::to_pretty(*this); }

Result<AppConfig> AppConfig::parse_file_text(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(std::move(node).error());
  // A file without task_timeout_secs therefore takes the timeout from the environment, while a
  // value in the file wins over it.
  AppConfig config = defaults();
  json::RecordReader reader;
  json::register_fields(reader, config);
  KV_TRY(reader.read(*node));
  return config;
}

Result<AppConfig> AppConfig::load_from_sync(const std::filesystem::path& path) {
  AppConfig config;
  std::error_code ec;
  // A failed existence check sets ec and is handled like a missing file, so it yields the defaults
  // and not an error.
  if (!std::filesystem::exists(path, ec) || ec) {
    config = defaults();
  } else {
    auto bytes = fsutil::read_file(path);
    if (!bytes) return fail(std::move(bytes).error().context("reading config file"));
    auto parsed = parse_file_text(*bytes);
    if (!parsed) return fail(std::move(parsed).error().context("parsing config file"));
    config = std::move(*parsed);
  }
  // Changes only the record in memory; the file keeps its old value until a save. A settings file
  // copied from another machine thus takes on this machine's identity.
  if (auto id = device_id::device_unique_id(); config.daemon_id != id) config.daemon_id = std::move(id);
  // The refused URL stays in the returned record, so a successful load does not prove that the URL
  // passed.
  if (auto refusal = validate_server_url_tls(config.server_url)) {
    logging::warn(kLogTarget, cut(*refusal), {{"server_url", cut(config.server_url)}});
  }
  return config;
}

Result<AppConfig> AppConfig::load_sync() {
  auto path = config_path();
  if (!path) return fail(std::move(path).error());
  return load_from_sync(*path);
}

Result<void> AppConfig::save_to_sync(const AppConfig& config, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    auto made = fsutil::create_dirs(path.parent_path(), fsutil::kPrivateDir);
    if (!made) return fail(std::move(made).error().context("creating config dir"));
  }
  std::string text = config.to_file_text();
  // The callback uses the parser that loading uses, so a file is judged by the same rules in both
  // directions. This has to come before write_atomic, which would replace the old content.
  auto kept = fsutil::move_aside_unparsed(path, "config file", kLogTarget, [](std::string_view existing) {
    return AppConfig::parse_file_text(existing).map([](auto&&) {});
  });
  if (!kept) return fail(std::move(kept).error().context("writing config file"));
  auto written = fsutil::write_atomic(path, text, {.mode = fsutil::kPrivateFile, .sync_dir = true});
  if (!written) return fail(std::move(written).error().context("writing config file"));
  return {};
}

Result<void> AppConfig::save_sync(const AppConfig& config) {
  auto path = config_path();
  if (!path) return fail(std::move(path).error());
  return save_to_sync(config, *path);
}

boost::asio::awaitable<Result<AppConfig>> AppConfig::load() { co_return load_sync(); }

// The path is taken by value because the coroutine body starts only when awaited, when a reference
// to the caller's temporary could already dangle.
boost::asio::awaitable<Result<AppConfig>> AppConfig::load_from(std::filesystem::path path) {
  co_return load_from_sync(path);
}

boost::asio::awaitable<Result<void>> AppConfig::save(AppConfig config) { co_return save_sync(config); }

boost::asio::awaitable<Result<void>> AppConfig::save_to(AppConfig config, std::filesystem::path path) {
  co_return save_to_sync(config, path);
}

std::optional<std::string> validate_server_url_tls(std::string_view url) {
  std::string_view trimmed = url_util::trim_unicode_space(url);
  auto parsed = url_util::parse_absolute(trimmed);
  if (!parsed) return fmt::format("invalid server URL '{}': {}", excerpt(url), parsed.error().message());
  std::string scheme = url_util::scheme_lower(*parsed);
  if (url_util::is_plaintext_scheme(scheme)) {
    if (url_util::is_loopback_host(*parsed)) return std::nullopt;
    return fmt::format(
        "refusing plaintext server URL '{}': use https:// for remote hosts (http:// is allowed only for localhost)",
        excerpt(url));
  }
  // The scheme is compared in lower case, so the spelling in the URL does not matter.
  if (scheme == "https" || scheme == "wss") return std::nullopt;
  return fmt::format(
      "unsupported server URL scheme '{}' in '{}': use https:// (http:// is allowed only for localhost)",
      excerpt(scheme), excerpt(url));
}

bool url_may_receive_credentials(std::string_view url) {
  auto parsed = url_util::parse_absolute(url_util::trim_unicode_space(url));
  if (!parsed) return false;
  std::string scheme = url_util::scheme_lower(*parsed);
  // Also asks for a non-empty host, which validate_server_url_tls does not test itself, so
  // acceptance there does not imply true here.
  if (scheme == "https" || scheme == "wss") return parsed->has_authority() && !parsed->host().empty();
  return url_util::is_plaintext_scheme(scheme) && url_util::is_loopback_host(*parsed);
}

}  // namespace korvane
