// Masks secrets in free text before it is stored in a session's records or
// leaves the machine: secret-looking assignments (also with a quoted JSON
// name), bearer and basic credentials, AWS access-key ids, GitHub and Slack
// tokens, private-key blocks, JSON web tokens, passwords in URL user-info
// and in netrc lines. The same masking serves JSON values, where a member
// whose name looks like a secret loses its text whole.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvane::redact {

// A copy of `text` with every secret masked; a text without one comes back
// unchanged. The expressions are compiled once, on the first call from any
// thread, and shared read-only afterwards.
std::string redact_secrets(std::string_view text);

// The same, every expression run on every text: `redact_secrets` leaves out
// the texts no expression can match (a line of ordinary output holds none of
// the words every expression needs), with the same result.
std::string redact_all_rules(std::string_view text);

// Whether an object key or a quoted name names a secret (it contains TOKEN,
// SECRET, PASSWORD, PASSWD, APIKEY, API_KEY, API-KEY, AUTH_KEY or
// AUTHORIZATION, in any letter case).
bool is_secret_name(std::string_view name);

// Whether a member's number is a secret: its name contains SECRET,
// PASSWORD, PASSWD, APIKEY, API_KEY, API-KEY or AUTH_KEY (not TOKEN: token
// counts are no secret).
bool is_secret_number_name(std::string_view name);

// A copy of `value` with every text at any depth through `redact_secrets`,
// the text of each member whose key `is_secret_name` and the number of each
// member whose key `is_secret_number_name` replaced by "<redacted>". Keys,
// other numbers, booleans and null stay as they are.
json::Value redact_value(const json::Value& value);

}  // namespace korvane::redact
