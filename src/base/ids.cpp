/*
 * Decides by character tests alone whether an outside id has an accepted shape, and makes random
 * UUIDs. The bool tests do the work; the Result versions turn a refusal into an error that leaves
 * the refused text out. Longer session id forms are cut down to the bare hyphenated form and
 * handed to the same UUID test.
 */
#include "base/ids.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace korvane::ids {

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<void> check_uuid(std::string_view text, std::string_view what) {
  if (is_uuid(text)) return {};
  return failf("invalid {}: expected a UUID", what);
}

namespace {
bool all_hex(std::string_view t) {
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}
}  // namespace

bool is_session_id(std::string_view t) {
  // The length picks the form: 32 bare digits, 38 = 36 + two braces, 45 = 9 for the prefix + 36.
  if (t.size() == 32) return all_hex(t);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return is_uuid(t.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == kUrn.size() + 36 && t.starts_with(kUrn)) return is_uuid(t.substr(kUrn.size()));
  return is_uuid(t);
}

Result<void> validate_session_id(std::string_view text) {
  if (is_session_id(text)) return {};
  return fail("invalid session_id: must be a UUID");
}

bool is_safe_id(std::string_view t) {
  // "." is a dot segment as well: a URL or a path would drop it.
  if (t.empty() || t == "." || t.front() == '-') return false;
  if (t.find('/') != std::string_view::npos || t.find("..") != std::string_view::npos) return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and fail the control test.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<void> check_safe_id(std::string_view text, std::string_view what) {
  if (is_safe_id(text)) return {};
  return failf("invalid {}", what);
}

std::string new_uuid_v4() {
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace korvane::ids
