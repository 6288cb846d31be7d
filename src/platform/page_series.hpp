// A series of page events whose payload texts are made at once, into one
// buffer shared by the windows: what a burst of a session's output costs the
// shell does not grow with an allocation per event per window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_events.hpp"

namespace korvane {

// The payload texts of a whole series, made at once into one buffer: each
// text followed by ','. Text i is [starts[i], starts[i + 1] - 1); an event
// without a text (it has no page form) has starts[i] == starts[i + 1].
//
// A line event's text may be its line alone (a JSON string) in a frame: the
// text of its envelope with `null` where the line goes. The lines of one
// stream, session and time stamp share their frame, which reaches the page
// once for all of them; the page's bridge puts each line into a copy of it,
// so its listeners get the envelopes as they stand.
struct SeriesTexts {
  struct Frame {
    std::string text;
    std::size_t line_at = 0;  // where `null` stands for the line
  };
  std::string buffer;
  std::vector<std::size_t> starts;  // one more than the events
  std::vector<Frame> frames;
  // Empty when no text is framed; else, for each event, 1 + the index of its
  // frame in `frames`, or 0.
  std::vector<std::uint32_t> frame_of;

  bool has(std::size_t i) const { return starts[i + 1] > starts[i]; }
  std::string_view text(std::size_t i) const {
    return has(i) ? std::string_view(buffer).substr(starts[i], starts[i + 1] - starts[i] - 1) : std::string_view();
  }
  const Frame* frame(std::size_t i) const {
    if (i >= frame_of.size() || frame_of[i] == 0) return nullptr;
    return &frames[frame_of[i] - 1];
  }
  // The whole envelope of event i: its text, or its line in its frame.
  std::string envelope(std::size_t i) const {
    const Frame* f = frame(i);
    if (f == nullptr) return std::string(text(i));
    std::string out;
    const std::string_view line = text(i);
    out.reserve(f->text.size() + line.size());
    out.append(f->text, 0, f->line_at);
    out.append(line);
    out.append(f->text, f->line_at + 4);
    return out;
  }
};

// The number of events a series stands for (each entry's `count`).
inline std::size_t series_size(std::span<const OutgoingEvent> events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.count;
  return n;
}

// Fills the texts of a series (empty on entry): one for each event an entry
// stands for.
using SeriesMaker = std::function<void(SeriesTexts& out)>;

// An emitter that takes a series' texts at once (a shell with windows): it
// makes them only when some window takes one of the events, once for all.
// `more_follows`: the producer sends another series at once (the rest of
// one read of a session's output), so a page that waits for events need not
// be woken for this one unless its window holds a hand-over's worth: a flood
// reaches each page in few large hand-overs, not one per series.
class SeriesEmitter {
 public:
  virtual ~SeriesEmitter() = default;
  virtual Result<void> emit_series(std::optional<std::string_view> label, std::span<const OutgoingEvent> events,
                                   const SeriesMaker& make, DropNoticeMaker notice, bool more_follows) = 0;
};

// Sends a series through `app`: at once where it takes series, else each
// text copied out and sent through `emit_events`.
inline Result<void> emit_series(PageEmitter& app, std::optional<std::string_view> label,
                                std::span<const OutgoingEvent> events, const SeriesMaker& make,
                                DropNoticeMaker notice, bool more_follows = false) {
  if (auto* series = dynamic_cast<SeriesEmitter*>(&app)) {
    return series->emit_series(label, events, make, notice, more_follows);
  }
  SeriesTexts texts;
  make(texts);
  // One entry for each event.
  std::vector<OutgoingEvent> each;
  for (const auto& e : events) {
    OutgoingEvent one = e;
    one.count = 1;
    each.insert(each.end(), e.count, one);
  }
  if (texts.starts.size() != each.size() + 1) return fail("page event series without its texts");
  return app.emit_events(label, each,
                         [&texts](std::size_t i) -> std::shared_ptr<const std::string> {
                           if (!texts.has(i)) return nullptr;
                           return std::make_shared<const std::string>(texts.envelope(i));
                         },
                         notice);
}

}  // namespace korvane
