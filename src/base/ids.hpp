// Checks on ids that come from outside (backend, pages, tool files) before
// they reach a path, a command line or a query; random UUIDs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace korvane::ids {

// Canonical hyphenated UUID text, 8-4-4-4-12 hex digits (either case).
bool is_uuid(std::string_view text);
Result<void> check_uuid(std::string_view text, std::string_view what = "session id");

// A session id: a UUID in one of its standard text forms, hexadecimal digits
// in either case: hyphenated 8-4-4-4-12, 32 digits without hyphens, hyphenated
// in braces, or "urn:uuid:" and the hyphenated form. The text is not rewritten.
bool is_session_id(std::string_view text);
// The one check of session ids: "invalid session_id: must be a UUID".
Result<void> validate_session_id(std::string_view text);

// Other outside ids: not empty, not ".", no leading "-", no "/", "..", NUL or
// control characters.
bool is_safe_id(std::string_view text);
Result<void> check_safe_id(std::string_view text, std::string_view what = "id");

// A random version-4 UUID in lower-case text form (OS entropy).
std::string new_uuid_v4();

}  // namespace korvane::ids
