// The Claude listing's scan of a thread file, which parses only the rows
// that can matter, gives the same summary as a parse of every row.
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/adapters/claude_listing.hpp"
#include "harness.hpp"
#include "support/plain_readings.hpp"

namespace {

namespace cl = korvane::agents::adapters::claude_listing;

std::string shown(const cl::FileSummary& s) {
  auto text = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  return "rows " + std::to_string(s.any_row) + " title " + text(s.title) + " cwd " + text(s.cwd) + " created " +
         text(s.created_at) + " updated " + text(s.updated_at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cl::FileSummary fast = cl::summarize_text(text);
  const cl::FileSummary every = korvane::testing::summary_of_every_row(text);
  if (!(fast == every)) {
    korvane::fuzz::broken("the scan differs from a parse of every row", text,
                          "scan: " + shown(fast) + "\nrows: " + shown(every));
  }
  return 0;
}
