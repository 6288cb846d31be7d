// Events from native code to the web pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane {

// One page event of a series handed over at once. Its payload text is made
// only when some window takes the event, and once for all of them.
struct OutgoingEvent {
  std::string_view event;  // the page event's name
  std::string_view topic;  // a bridge envelope's topic; empty for other page events
  // What a window that falls behind may leave out (and then tell its page
  // how many of `key`'s it left out): bulk output (a line a session
  // printed) first, at the window's bound; activity (a tool call, a file
  // change) only at twice the bound; the rest never.
  enum class Loss : std::uint8_t { never, bulk, activity };
  Loss loss = Loss::never;
  std::string_view key;
  // In a series whose texts are made at once: this stands for `count` events
  // in a row that are alike in all the above (a run of one session's lines);
  // each has its own text. Elsewhere always 1.
  std::uint32_t count = 1;
};

// The payload text of event `index` of a series.
using BodyMaker = std::function<std::shared_ptr<const std::string>(std::size_t index)>;
// The payload text of the notice that stands for `dropped` bulk events of
// `key` under `topic`.
using DropNoticeMaker = std::string (*)(std::string_view topic, std::string_view key, std::uint64_t dropped);

// Sends named page events ("korvane://bridge", "tray://open-settings", ...)
// with a JSON payload to every window. Implementations may be called from any
// thread; the desktop shell delivers on its own thread.
class PageEmitter {
 public:
  virtual ~PageEmitter() = default;
  virtual Result<void> emit(std::string_view event, const json::Value& payload) = 0;
  // The same with the payload as JSON text, which reaches the pages as it
  // stands: records whose keys keep a declared order (a bridge envelope, a
  // notification) are sent this way. By default the text is read into a
  // tree and sent through `emit`.
  virtual Result<void> emit_text(std::string_view event, std::string_view payload_json) {
    auto node = json::parse(payload_json);
    if (!node) return fail(std::move(node).error().context("page event payload"));
    return emit(event, json::to_tree(*node));
  }
  // The text form to the windows with this label only. An emitter without
  // windows (a recorder) has one audience: by default this is `emit_text`.
  virtual Result<void> emit_text_to(std::string_view label, std::string_view event, std::string_view payload_json) {
    (void)label;
    return emit_text(event, payload_json);
  }
  // A series of events, in order, to the windows with this label (none:
  // every window). A shell with windows sends each only to the windows
  // whose pages listen to it, and makes its text only then; by default every
  // event's text is made and sent with `emit_text`/`emit_text_to`.
  virtual Result<void> emit_events(std::optional<std::string_view> label, std::span<const OutgoingEvent> events,
                                   const BodyMaker& body, DropNoticeMaker notice) {
    (void)notice;
    Result<void> result;
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto text = body(i);
      if (!text) continue;
      auto r = label ? emit_text_to(*label, events[i].event, *text) : emit_text(events[i].event, *text);
      if (!r && result) result = std::move(r);
    }
    return result;
  }
  // Waits (at most `max`) until the windows with this label hold less than
  // their bound, for a producer that must lose nothing and may wait.
  // Whether they do (a shell that holds nothing back always has room).
  virtual bool wait_for_room(std::string_view label, std::chrono::milliseconds max) {
    (void)label;
    (void)max;
    return true;
  }
};

}  // namespace korvane
