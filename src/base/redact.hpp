// Masks secrets of six well-known shapes in free text before it is stored in a
// session's records or leaves the machine: secret-looking assignments, bearer
// credentials, AWS access-key ids, PEM private keys, JSON web tokens and
// passwords in URL user-info.
#pragma once

#include <string>
#include <string_view>

namespace korvane::redact {

// A copy of `text` with every secret masked; a text without one comes back
// unchanged. The expressions are compiled once, on the first call from any
// thread, and shared read-only afterwards.
std::string redact_secrets(std::string_view text);

}  // namespace korvane::redact
