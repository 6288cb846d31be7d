// The JSON readers: the strict parser and the one-line reader of the agent
// tools' session files must accept and refuse the same texts and read the
// same values; what the strict parser reads writes back as text that reads
// back as the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agents/external_sessions.hpp"
#include "base/json.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "broken invariant: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(std::min<std::size_t>(input.size(), 400)), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = json::parse(text);
  auto line = agents::external_sessions::parse_json_line(text);
  if (strict.has_value() != line.has_value()) broken("the two readers disagree on acceptance", text);
  if (!strict) return 0;
  json::Value tree = json::to_tree(*strict);
  if (tree != *line) broken("the two readers read different values", text);
  std::string written = json::dump(tree);
  auto again = json::parse(written);
  if (!again) broken("written text does not read back", text);
  if (json::to_tree(*again) != tree) broken("written text reads back as another value", text);
  return 0;
}
