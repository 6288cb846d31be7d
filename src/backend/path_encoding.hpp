// How the backend client puts outside ids into request paths and queries.
#pragma once

#include <string>
#include <string_view>

namespace korvane::backend {

// One path segment: everything but ASCII letters, digits and "-", ".", "_",
// "~" as "%" and two uppercase hex digits.
std::string encode_segment(std::string_view text);

// The application/x-www-form-urlencoded byte serialiser: ASCII letters,
// digits and "*", "-", ".", "_" unchanged, a blank as "+", every other byte as
// "%" and two uppercase hex digits.
std::string form_urlencode(std::string_view text);

}  // namespace korvane::backend
