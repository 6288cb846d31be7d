// Which agent command-line tools are installed: executable, version and
// signed-in account of the fourteen known tools, of the extra executables the
// user lists in "runtime_scanner_extras.json", and of the user's custom tool
// definitions ("runtime_custom.json").
//
// Every child a scan starts is bounded: the version arguments of one
// executable get `ScannerSettings::version_timeout` together, the login-shell
// lookup `shell_timeout`; on time-out the child's process group is killed
// and that argument (or lookup) tells nothing. Probes run on a pool for
// blocking work, one job per candidate, all side by side; results come back
// in start order, so a scan costs about its slowest probe.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "agents/adapter.hpp"

namespace korvane::agents {

enum class RuntimeStatus { online, offline };

// One scanned tool. Written with every key present, in this order.
struct DetectedRuntime {
  std::string name;
  std::string provider;
  std::string bin;
  std::optional<std::string> version;
  std::string path;  // empty when offline
  RuntimeStatus status = RuntimeStatus::offline;
  std::optional<std::string> account;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("provider", s.provider);
    f("bin", s.bin);
    f("version", s.version);
    f("path", s.path);
    f("status", s.status);
    f("account", s.account);
  }
  bool operator==(const DetectedRuntime&) const = default;
};

struct BuiltinCandidate {
  std::vector<std::string> bins;  // lookup order, never empty
  std::string display_name;
  std::string provider;
};

// One entry of "runtime_scanner_extras.json" as written: an object with
// "bin" (required), "display_name", "provider", or an array of one to three
// texts in that order.
struct RawExtraEntry {
  std::string bin;
  std::optional<std::string> display_name;
  std::optional<std::string> provider;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("bin", s.bin);
    f("display_name", s.display_name);
    f("provider", s.provider);
  }
};

// The extras file: an object with "extras" (absent: empty), or an array whose
// first element is that list.
struct RawExtrasFile {
  std::vector<RawExtraEntry> extras;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("extras", s.extras, json::defaulted);
  }
};

struct UserExtra {
  std::string bin;           // trimmed, never blank
  std::string display_name;  // "display_name" unless blank, else `bin`
  std::string provider;      // normalized
  bool operator==(const UserExtra&) const = default;
};

// The bounds and search folders of a scan; tests shrink and redirect them
// (set them before scanning).
struct ScannerSettings {
  // All version arguments of one executable together: some tools take
  // seconds of start-up to print their version on a busy machine.
  std::chrono::milliseconds version_timeout{30000};
  std::chrono::milliseconds shell_timeout{5000};    // the login-shell lookup
  std::chrono::milliseconds cache_window{30000};    // reuse of SCAN_CACHE
  std::vector<std::filesystem::path> system_dirs = {"/usr/local/bin", "/opt/homebrew/bin", "/opt/local/bin",
                                                    "/usr/bin", "/snap/bin"};
  std::filesystem::path probe_cwd = "/";  // working folder of every probe
  unsigned pool_threads = 32;            // threads of the probe pool (fixed at first use)
};
ScannerSettings& scanner_settings();

inline constexpr std::string_view kScannerLogTarget = "korvane_lib::runtime_scanner";
inline constexpr std::string_view kExtrasFileName = "runtime_scanner_extras.json";

// The fourteen known tools, in scan order.
std::vector<BuiltinCandidate> builtin_candidates();

// The built-ins, then the extras, then the custom definitions; never fails.
// A caller that gives up on the scan (per-operation cancellation, as for the
// losing side of `||`) ends it at once: its probes are killed and no further
// one starts. A scan going on beside it is not touched.
boost::asio::awaitable<std::vector<DetectedRuntime>> scan_runtimes();

// The detection of one provider id from the last scan made here. Once there
// is one it answers at once; a list as old as `cache_window` or older is
// refreshed by a scan started in the background on the caller's executor
// (one at a time). Before the first scan has ended, callers wait for it
// (concurrent ones share it). Never fails.
boost::asio::awaitable<agents::RuntimeDetection> detect_by_provider(std::string provider);

// Fills the cache with a first scan (at start, so the first page that asks
// does not wait for the probes).
boost::asio::awaitable<void> warm_scan_cache();

// Called (on the thread that ended the scan) each time a scan stores a list
// that differs from the cached one; one listener, replaced by the next call.
void on_scan_cache_change(std::function<void()> listener);

// Whether a scan for the cache is under way.
bool scan_cache_refreshing();

// Ends scanning for good, as the program quits: no probe starts from now on,
// the probes that run are killed with their process groups, and the call
// waits at most `limit` for the scan jobs on the pool to return. A scan
// asked for afterwards starts no child and stores nothing. Also run at exit.
void stop_scanning(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
// Whether `stop_scanning` was called.
bool scanning_stopped();

// Forgets the cached scan (tests).
void clear_scan_cache();

// The blocking parts, exposed for tests and tools.
std::vector<UserExtra> load_user_extras(const std::filesystem::path& config_dir);
std::string normalize_provider_id(std::string_view text);
DetectedRuntime detect_for_bin(const BuiltinCandidate& candidate);
std::optional<std::filesystem::path> resolve_binary(std::string_view name);
std::optional<std::string> detect_version(const std::filesystem::path& executable);
std::optional<std::string> extract_version(std::string_view text);

}  // namespace korvane::agents

template <>
struct korvane::json::EnumNames<korvane::agents::RuntimeStatus> {
  static constexpr std::array<std::string_view, 2> names = {"online", "offline"};
};

namespace korvane::json {
template <>
struct Codec<agents::RawExtraEntry> {
  template <typename W>
  static void write(W& w, const agents::RawExtraEntry& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, agents::RawExtraEntry& out);
};
template <>
struct Codec<agents::RawExtrasFile> {
  template <typename W>
  static void write(W& w, const agents::RawExtrasFile& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, agents::RawExtrasFile& out);
};
}  // namespace korvane::json
