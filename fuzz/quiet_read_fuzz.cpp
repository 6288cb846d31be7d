// The quiet-read check of a session's output reader: whenever an adapter
// calls a read quiet, a plain parse of every line of the kept start joined
// to the read gives nothing. The first byte says where the input is cut
// into the kept start (line feeds dropped: it is one unfinished line) and
// the read.
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/adapter.hpp"
#include "harness.hpp"
#include "support/plain_readings.hpp"

using korvane::agents::OutputStream;
using korvane::testing::every_line_quiet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto adapters = korvane::agents::builtin_adapters();
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], text.size());
  std::string pending;
  for (char c : text.substr(0, cut)) {
    if (c != '\n') pending += c;
  }
  const std::string_view read = text.substr(cut);
  for (const auto& adapter : adapters) {
    if (!adapter->read_yields_nothing(OutputStream::stdout_stream, pending, read)) continue;
    if (!every_line_quiet(*adapter, pending + std::string(read))) {
      korvane::fuzz::broken("a read called quiet holds a line the parser takes something from", text,
                            adapter->kind() + ": pending \"" + pending + "\"");
    }
  }
  return 0;
}
