// The stable identifier of this machine towards the backend: a 36-character,
// UUID-shaped text derived by SHA-256 from the machine's platform UUID, or
// from its host name when no platform UUID can be read.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::device_id {

// Where the digest's source text comes from. Each reader returns nullopt when
// its source is unavailable.
struct PlatformSource {
  // The platform UUID as printed by the platform (case kept).
  std::function<std::optional<std::string>()> platform_uuid;
  // The operating system's host name, as read.
  std::function<std::optional<std::string>()> host_name;
};

// The Linux source: the machine id of the first readable file among
// `machine_id_files` (32 hex digits, written 8-4-4-4-12), and gethostname().
PlatformSource linux_source(std::vector<std::filesystem::path> machine_id_files = {
                                "/etc/machine-id", "/var/lib/dbus/machine-id"});

// The machine id text of a machine-id file's content ("0123...ef\n") in the
// 8-4-4-4-12 form, or nullopt when it is not 32 hex digits.
std::optional<std::string> format_machine_id(std::string_view content);

// The first UUID-shaped text on the first line of platform-registry output
// that carries the key "IOPlatformUUID" (with its quotes) and such a text.
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output);

// The source text: the platform UUID, else "hostname:" + host name (valid
// UTF-8 only), else "hostname:korvane-unknown-host".
std::string source_text(const PlatformSource& source);

// SHA-256 of "korvane-daemon-id-v1|" + source, first 16 bytes as lower-case
// hex in 8-4-4-4-12 groups.
std::string digest_id(std::string_view source_text);

// Derives the identifier once and keeps it: a later failure of the source
// cannot change it. Safe to call from several threads.
class DeviceIdentity {
 public:
  explicit DeviceIdentity(PlatformSource source) : source_(std::move(source)) {}
  const std::string& id();

 private:
  PlatformSource source_;
  std::once_flag once_;
  std::string id_;
};

// This machine's identifier (Linux source), computed once per process. Never
// fails.
std::string device_unique_id();

}  // namespace korvane::device_id
