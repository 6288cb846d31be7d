// The records read straight from their text: a session event line, a meta.json
// and a bridge envelope each read the same way as through the parsed tree of
// the text (the same record, or an error with the same text), and what reads
// writes out and reads back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bridge.hpp"
#include "events/events.hpp"
#include "events/session.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input, const std::string& detail = {}) {
  std::fprintf(stderr, "broken invariant: %s\n%s\ninput (%zu bytes): %.*s\n", what, detail.c_str(), input.size(),
               static_cast<int>(std::min<std::size_t>(input.size(), 400)), input.data());
  std::abort();
}

template <typename T>
void same(const char* what, std::string_view text, const korvane::Result<T>& direct,
          const korvane::Result<T>& via_tree) {
  if (direct.has_value() != via_tree.has_value()) {
    broken(what, text,
           "direct: " + (direct ? std::string("ok") : direct.error().chain()) +
               "\nvia tree: " + (via_tree ? std::string("ok") : via_tree.error().chain()));
  }
  if (direct) {
    if (!(*direct == *via_tree)) broken(what, text, "the two records differ");
  } else if (direct.error().chain() != via_tree.error().chain()) {
    broken(what, text, "direct: " + direct.error().chain() + "\nvia tree: " + via_tree.error().chain());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto event = events::SessionEvent::deserialize(text);
  same("event: direct and via tree differ", text, event, events::SessionEvent::deserialize_via_tree(text));
  if (event) {
    auto again = events::SessionEvent::deserialize(event->to_text());
    if (!again || !(*again == *event)) broken("event: the text form does not read back", text);
  }

  auto session = events::Session::deserialize(text);
  same("meta: direct and via tree differ", text, session, json::from_text_via_tree<events::Session>(text));
  if (session) {
    auto again = events::Session::deserialize(session->serialize());
    if (!again || !(*again == *session)) broken("meta: the file form does not read back", text);
  }

  auto envelope = BridgeEnvelope::from_text(text);
  Result<BridgeEnvelope> envelope_via_tree = [&]() -> Result<BridgeEnvelope> {
    auto node = json::parse(text);
    if (!node) return fail(std::move(node).error());
    return BridgeEnvelope::from_node(*node);
  }();
  same("envelope: direct and via tree differ", text, envelope, envelope_via_tree);
  return 0;
}
