/*
 * Turns a provider id and a home folder into a short account label. detect_account picks one rule
 * by provider, and that rule reads its tool's files and gives up with nullopt when a value it
 * needs is missing or of the wrong type. JSON files pass through read_json and parse_document, the
 * Codex rule also decodes the middle part of a token, and the Copilot rule scans YAML text line by
 * line. Nothing is cached, so a later call sees a changed sign-in.
 */
#include "agents/accounts.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "base/fsutil.hpp"
#include "base/url_util.hpp"

namespace korvane::agents {

namespace {

namespace fs = std::filesystem;
using url_util::trim_unicode_space;

std::optional<fs::path> home_from_env() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset: joined to an empty path, ".codex" would become relative to the
  // current directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

// The pointer leads into `object` and is good only while that document lives. Null for a
// non-object lets the rules look up nested keys without checking types first.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent, but an empty string is returned as found, so a rule
// that needs text must test for it.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<json::Value> parse_document(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  auto node = json::parse(text);
  if (!node) return std::nullopt;
  return json::to_tree(*node);
}

// Removes every leading and trailing `c`.
std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The six-bit value of a character, or -1 outside the alphabet. decode_base64url uses it both to
// refuse characters and to check the unused low bits at the end.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Prefers the email, then the subject, then the sign-in mode in parentheses. The mode is reached
// only after the token's payload has been decoded and parsed.
std::optional<std::string> codex_account(const fs::path& home) {
  auto doc = read_json(home / ".codex" / "auth.json");
  if (!doc) return std::nullopt;
  const json::Value* tokens = member(*doc, "tokens");
  if (tokens == nullptr) return std::nullopt;
  auto token = string_member(*tokens, "id_token");
  if (!token) return std::nullopt;

  // The parts are views into *token, so the token must stay alive and unchanged until the payload
  // is decoded.
  std::vector<std::string_view> parts;
  std::string_view rest(*token);
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    // The last part is pushed before this test, so n dots give n + 1 parts: "a.b.c" gives three,
    // and "a..c" gives three with an empty middle.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  auto payload_bytes = decode_base64url(parts[1]);
  if (!payload_bytes) return std::nullopt;
  auto payload = parse_document(*payload_bytes);
  if (!payload) return std::nullopt;

  if (auto email = string_member(*payload, "email")) return email;
  if (auto sub = string_member(*payload, "sub")) return sub;
  if (auto mode = string_member(*doc, "auth_mode")) return "(" + *mode + ")";
  return std::nullopt;
}

std::optional<std::string> copilot_account(const fs::path& home) {
  // Tried in this order; a file that is unreadable, not UTF-8 or without a user passes the turn to
  // the next.
  const fs::path files[] = {
      home / ".config" / "gh" / "hosts.yml",
      home / "Library" / "Application Support" / "GitHub CLI" / "hosts.yml",
  };
  for (const auto& file : files) {
    auto text = fsutil::read_file(file);
    if (!text || !json::is_valid_utf8(*text)) continue;
    if (auto user = github_user_from_hosts(*text)) return user;
  }
  return std::nullopt;
}

std::optional<std::string> gemini_account(const fs::path& home) {
  auto doc = read_json(home / ".gemini" / "google_accounts.json");
  if (!doc) return std::nullopt;
  auto active = string_member(*doc, "active");
  if (!active || active->empty()) return std::nullopt;
  return active;
}

std::optional<std::string> hermes_account(const fs::path& home) {
  auto doc = read_json(home / ".hermes" / "auth.json");
  if (!doc) return std::nullopt;
  if (auto active = string_member(*doc, "active_provider"); active && !active->empty()) return active;
  const json::Value* providers = member(*doc, "providers");
  // Without an active provider, a lone entry is the answer by its key; with two or more nothing
  // tells which is meant.
  if (providers != nullptr && providers->is_object() && providers->size() == 1) {
    return providers->items().begin().key();
  }
  return std::nullopt;
}

std::optional<std::string> openclaw_account(const fs::path& home) {
  auto doc = read_json(home / ".openclaw" / "identity" / "device.json");
  if (!doc) return std::nullopt;
  auto id = string_member(*doc, "deviceId");
  if (!id) return std::nullopt;
  // The first eight characters (code points; the text is valid UTF-8).
  std::size_t end = 0;
  // Each pass takes one lead byte and then its continuation bytes (10xxxxxx), so a two-byte
  // character moves `end` by 2 and is never split. A shorter id is kept whole.
  for (int chars = 0; chars < 8 && end < id->size(); ++chars) {
    ++end;
    while (end < id->size() && (static_cast<unsigned char>((*id)[end]) & 0xC0) == 0x80) ++end;
  }
  return "device:" + id->substr(0, end);
}

}  // namespace

std::optional<json::Value> read_json(const fs::path& path) {
  auto text = fsutil::read_file(path);
  if (!text) return std::nullopt;
  return parse_document(*text);
}

std::optional<std::string> decode_base64url(std::string_view text) {
  // Four characters carry three bytes, and a rest of two or three carries one or two. A single
  // leftover character has only six bits, less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // EVP_DecodeBlock reads the standard alphabet, where these two characters differ.
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Bits of the last character that fall beyond the last whole byte must be 0.
  const std::size_t tail = text.size() % 4;
  // Two characters hold 12 bits, of which 8 are used, so the low 4 must be zero: "QQ" gives "A",
  // while "QR" would give the same byte and is refused. Three characters leave 2 spare bits.
  if (tail == 2 && (base64url_value(text.back()) & 0x0F) != 0) return std::nullopt;
  if (tail == 3 && (base64url_value(text.back()) & 0x03) != 0) return std::nullopt;
  const std::size_t padding = tail == 0 ? 0 : 4 - tail;
  standard.append(padding, '=');
  // Empty input is a success with an empty result, distinct from nullopt.
  if (standard.empty()) return std::string();

  std::string out(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  // The decoder counts padding as zero bytes in its result. "QQ==" returns 3 with a padding of 2,
  // which leaves 1 real byte.
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<std::string> github_user_from_hosts(std::string_view text) {
  bool in_github = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view trimmed = trim_unicode_space(line);
    // Trimming an unindented line leaves its start where it was, so equal pointers mean no leading
    // space.
    const bool top_level = !line.empty() && trimmed.data() == line.data();
    if (trimmed.empty() || trimmed.front() == '#') continue;

    // Only an unindented line ending in a colon changes the section; quotes are dropped, so
    // "\"github.com\":" matches too.
    if (top_level && trimmed.back() == ':') {
      std::string_view host = trimmed;
      while (!host.empty() && host.back() == ':') host.remove_suffix(1);
      host = trim_char(trim_char(trim_unicode_space(host), '"'), '\'');
      in_github = host == "github.com";
      continue;
    }
    // Any indentation is accepted within the section, and an empty value lets the scan go on to a
    // later "user:" line.
    if (in_github && trimmed.size() >= 5 && trimmed.substr(0, 5) == "user:") {
      std::string_view user = trim_char(trim_char(trim_unicode_space(trimmed.substr(5)), '"'), '\'');
      if (!user.empty()) return std::string(user);
    }
  }
  return std::nullopt;
}

std::optional<std::string> detect_account(std::string_view provider, const fs::path& home) {
  if (provider == "codex") return codex_account(home);
  if (provider == "copilot") return copilot_account(home);
  if (provider == "gemini") return gemini_account(home);
  if (provider == "hermes") return hermes_account(home);
  if (provider == "openclaw") return openclaw_account(home);
  return std::nullopt;
}

std::optional<std::string> detect_account(std::string_view provider) {
  auto home = home_from_env();
  if (!home) return std::nullopt;
  return detect_account(provider, *home);
}

}  // namespace korvane::agents
