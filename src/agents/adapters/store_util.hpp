// Small helpers shared by the readers of the agents' thread stores:
// the user's home directory and typed access to members of JSON values
// (a member of the wrong type counts as absent).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "agents/external_sessions.hpp"

namespace korvane::agents::adapters::store_util {

// HOME when set and not empty, else the password database's entry.
inline std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return std::nullopt;
}

// The folders directly under `root` (symbolic links not followed); none when
// it cannot be read, and those read before an error part way.
inline std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    auto st = it->symlink_status(type_ec);
    if (!type_ec && std::filesystem::is_directory(st)) out.push_back(it->path());
  }
  return out;
}

// A member of an object value, or nullptr (also when `v` is no object).
inline const json::Value* member(const json::Value* v, const char* key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}
inline const json::Value* member(const json::Value& v, const char* key) { return member(&v, key); }

// A string member, or nullptr when absent or of another type.
inline const std::string* string_member(const json::Value* v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}
inline const std::string* string_member(const json::Value& v, const char* key) { return string_member(&v, key); }

inline std::optional<std::string> opt_string(const json::Value& v, const char* key) {
  if (const std::string* s = string_member(v, key)) return *s;
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit value.
inline std::optional<std::int64_t> as_int64(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A thread id that can be a file name: one plain path component.
inline bool plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// An environment variable that is set, valid UTF-8 and not blank, trimmed.
inline std::optional<std::string> trimmed_env(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !json::is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = external_sessions::trim_whitespace(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace korvane::agents::adapters::store_util
