// What the harnesses share: how a broken invariant is reported (an abort,
// which libFuzzer and the replay driver both take as a find).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvane::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view input, const std::string& detail = {}) {
  std::fprintf(stderr, "broken invariant: %s\n%s\ninput (%zu bytes): %.*s\n", what, detail.c_str(), input.size(),
               static_cast<int>(std::min<std::size_t>(input.size(), 400)), input.data());
  std::abort();
}

}  // namespace korvane::fuzz
