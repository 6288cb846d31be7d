// The session-event reader: any line either fails with a message or reads as
// an event whose text form reads back as the same event.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "events/events.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  std::fprintf(stderr, "broken invariant: %s\ninput (%zu bytes): %.*s\n", what, input.size(),
               static_cast<int>(std::min<std::size_t>(input.size(), 400)), input.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvane::events::SessionEvent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = SessionEvent::deserialize(text);
  if (!event) {
    if (event.error().message().empty()) broken("an error without a message", text);
    return 0;
  }
  std::string written;
  event->serialize_text(written);
  auto again = SessionEvent::deserialize(written);
  if (!again) broken("the text form does not read back", text);
  std::string rewritten;
  again->serialize_text(rewritten);
  if (rewritten != written) broken("the text form reads back as another event", text);
  return 0;
}
