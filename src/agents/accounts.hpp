// Which account an agent tool is signed in with, read from the sign-in files
// the tool keeps under the user's home folder.
//
// Read only: nothing is written, refreshed, validated or sent anywhere, and no
// credential or decoded token is ever returned or logged, only a label derived
// from it. Every failure (no home, missing or unreadable file, bad JSON, a
// malformed token) is simply "no account", silently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvane::agents {

// The account label for a provider id: "codex", "copilot", "gemini",
// "hermes" and "openclaw" have a rule; every other id has none (and no file
// is opened). The home folder is $HOME (raw bytes); unset or empty: none.
std::optional<std::string> detect_account(std::string_view provider);

// The same with an explicit home folder.
std::optional<std::string> detect_account(std::string_view provider, const std::filesystem::path& home);

// A whole file as one JSON document (a repeated key: the last one wins).
// Missing, unreadable, not UTF-8 or not JSON: none.
std::optional<json::Value> read_json(const std::filesystem::path& path);

// Strict unpadded base64url (RFC 4648 section 5): "=", characters outside the
// alphabet, an impossible length and non-zero trailing bits all fail.
std::optional<std::string> decode_base64url(std::string_view text);

// The user name of the "github.com" section of a GitHub CLI hosts file.
std::optional<std::string> github_user_from_hosts(std::string_view text);

}  // namespace korvane::agents
