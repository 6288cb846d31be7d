/*
 * Derives a stable, UUID-shaped identifier for this machine. A PlatformSource supplies two
 * readers, source_text() picks the first usable answer, and digest_id() hashes it into the final
 * text. DeviceIdentity runs that chain once and stores the result, and device_unique_id() keeps
 * one such object for the whole process. The parsing functions work on text handed to them, so
 * they need no access to the platform.
 */
#include "core/device_id.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/json.hpp"

namespace korvane::device_id {

namespace {

// Part of the hashed input, so changing even one character gives every machine a new identifier.
constexpr std::string_view kDigestPrefix = "korvane-daemon-id-v1|";
constexpr std::string_view kUnknownHost = "korvane-unknown-host";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a UUID-shaped text (8-4-4-4-12 hex digits) starts at `s[i]`.
bool uuid_at(std::string_view s, std::size_t i) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  // This one check covers all later indexing: 32 digits and 4 dashes make 36 characters.
  if (i + 36 > s.size()) return false;
  std::size_t p = i;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t k = 0; k < kGroups[g]; ++k, ++p) {
      if (!is_hex(s[p])) return false;
    }
    if (g < 4) {
      if (s[p] != '-') return false;
      ++p;
    }
  }
  return true;
}

// Reads at most 256 bytes. A shorter file makes read() set the fail bit, so the length comes from
// gcount() and the stream state is not tested afterwards. An empty file gives an empty string, not
// nullopt.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(256, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

std::optional<std::string> os_host_name() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the text is
  // terminated even if the name was truncated.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> format_machine_id(std::string_view content) {
  // The file holds 32 hex digits and a line feed.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ' ||
                              content.back() == '\t')) {
    content.remove_suffix(1);
  }
  if (content.size() != 32) return std::nullopt;
  for (char c : content) {
    if (!is_hex(c)) return std::nullopt;
  }
  std::string out;
  out.reserve(36);
  // Dashes go in before digits 8, 12, 16 and 20, so 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef. Letter case is kept, and since the text is hashed later,
  // a change of case would change the identifier.
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(content[i]);
  }
  return out;
}

std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output) {
  std::string text = json::sanitize_utf8(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that has the key but no UUID does not end the search; the next lines are still tried.
    if (line.find("\"IOPlatformUUID\"") == std::string_view::npos) continue;
    for (std::size_t i = 0; i + 36 <= line.size(); ++i) {
      if (uuid_at(line, i)) return std::string(line.substr(i, 36));
    }
  }
  return std::nullopt;
}

PlatformSource linux_source(std::vector<std::filesystem::path> machine_id_files) {
  PlatformSource s;
  // A file that opens but holds no valid machine id is passed over like a missing one, and the
  // next path is tried.
  s.platform_uuid = [files = std::move(machine_id_files)]() -> std::optional<std::string> {
    for (const auto& f : files) {
      if (auto content = read_small_file(f)) {
        if (auto id = format_machine_id(*content)) return id;
      }
    }
    return std::nullopt;
  };
  s.host_name = os_host_name;
  return s;
}

std::string source_text(const PlatformSource& source) {
  if (source.platform_uuid) {
    if (auto uuid = source.platform_uuid()) return *uuid;
  }
  if (source.host_name) {
    // The "hostname:" tag keeps a host name that looks like a UUID from hashing to the same
    // identifier as a real platform UUID.
    if (auto host = source.host_name(); host && json::is_valid_utf8(*host)) return "hostname:" + *host;
  }
  return "hostname:" + std::string(kUnknownHost);
}

std::string digest_id(std::string_view source) {
  std::string input(kDigestPrefix);
  input.append(source);
  unsigned char md[EVP_MAX_MD_SIZE] = {};
  unsigned int md_len = 0;
  if (EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha256(), nullptr) != 1 || md_len != 32) {
    // Only a broken crypto library gets here; fall back to the low-level call.
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // Uses 16 of the 32 digest bytes, two hex digits each. Dashes before bytes 4, 6, 8 and 10 give
  // the 8-4-4-4-12 shape. No UUID version or variant bits are set, so the result only looks like a
  // UUID.
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

// call_once makes concurrent first callers wait until id_ is filled, and later calls only read it.
// The returned reference is valid as long as this object lives.
const std::string& DeviceIdentity::id() {
  std::call_once(once_, [this] { id_ = digest_id(source_text(source_)); });
  return id_;
}

std::string device_unique_id() {
  static DeviceIdentity identity(linux_source());
  return identity.id();
}

}  // namespace korvane::device_id
