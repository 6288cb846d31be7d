// The session id and time stamp that the tests' sample events carry.
#pragma once

#include <string>

namespace korvane::testing {

inline const std::string kSid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";
inline const std::string kAt = "2026-12-15T00:00:00+00:00";

}  // namespace korvane::testing
