/*
 * Holds page events back until a window can take them, and thins out the less important ones when
 * the page falls behind. Offered events pass the listening table and then the size bound; what is
 * admitted joins the queue, and a run of drops becomes one gap entry in its place. take() cuts a
 * batch from the front, script_argument() renders it, and finished() must follow with the batch's
 * bytes so that the next one may go out. The state is guarded by mu_, and methods ending in
 * _locked expect the caller to hold it.
 */
#include "platform/page_outbox.hpp"

#include <algorithm>

namespace korvane::platform {

// Builds one JSON array in which each run adds two elements, its head and the array of its bodies:
// ["a",[1,2],["b",FRAME],[3]]. The head is the event name, or the name and the frame. Frames and
// bodies are pasted unescaped, so they must be valid JSON already. One slice may hold several
// texts with their commas.
std::string PageOutbox::Batch::script_argument() const {
  // An estimate for reserve(); escapes in a name can exceed it, which costs a reallocation and
  // nothing else.
  std::size_t size = 2 + bytes;
  for (const auto& run : runs) {
    size += run.event.size() + 8 + run.bodies.size() + (run.frame ? run.frame->size() + 3 : 0);
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (r > 0) out += ',';
    if (runs[r].frame) {
      out += '[';
      json::append_escaped(out, runs[r].event);
      out += ',';
      out += *runs[r].frame;
      out += ']';
    } else {
      json::append_escaped(out, runs[r].event);
    }
    out += ",[";
    for (std::size_t i = 0; i < runs[r].bodies.size(); ++i) {
      if (i > 0) out += ',';
      out += runs[r].bodies[i].view();
    }
    out += ']';
  }
  out += ']';
  return out;
}

PageOutbox::PageOutbox(Limits limits) : limits_(limits) {
  // With zero batches in flight allowed, or zero events per batch, take() could never hand
  // anything out.
  limits_.in_flight = std::max<std::size_t>(limits_.in_flight, 1);
  limits_.batch_events = std::max<std::size_t>(limits_.batch_events, 1);
}

PageOutbox::PageOutbox() : PageOutbox(Limits{}) {}

// Listeners are counted, so two of the same topic need two calls of unlisten. No topics means the
// whole event, which is counted apart in `all`.
void PageOutbox::listen(std::string_view event, const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  auto& l = listening_[std::string(event)];
  if (topics.empty()) {
    ++l.all;
    return;
  }
  for (const auto& t : topics) ++l.topics[t];
}

// Must be given the same topics as the matching listen(), or the wrong counter goes down. Unknown
// events and topics are ignored.
void PageOutbox::unlisten(std::string_view event, const std::vector<std::string>& topics) {
  std::lock_guard lock(mu_);
  auto it = listening_.find(event);
  if (it == listening_.end()) return;
  auto& l = it->second;
  if (topics.empty()) {
    if (l.all > 0) --l.all;
  } else {
    for (const auto& t : topics) {
      if (auto tt = l.topics.find(t); tt != l.topics.end() && --tt->second <= 0) l.topics.erase(tt);
    }
  }
  if (l.all == 0 && l.topics.empty()) listening_.erase(it);
}

// Forgets listeners and queue but leaves the in-flight counters alone, because batches already
// taken are still to be reported through finished().
void PageOutbox::reset() {
  {
    std::lock_guard lock(mu_);
    listening_.clear();
    queue_.clear();
    queued_bytes_ = 0;
    queued_events_ = 0;
    dropping_ = false;
  }
  room_.notify_all();
}

bool PageOutbox::listens_locked(std::string_view event, std::string_view topic) const {
  auto it = listening_.find(event);
  if (it == listening_.end()) return false;
  if (it->second.all > 0) return true;
  // An event without a topic reaches only listeners of the whole event.
  return !topic.empty() && it->second.topics.find(topic) != it->second.topics.end();
}

bool PageOutbox::listens(std::string_view event, std::string_view topic) const {
  std::lock_guard lock(mu_);
  return listens_locked(event, topic);
}

// Keeps the last name made, so entries of the same event in a row share one string.
std::shared_ptr<const std::string> PageOutbox::name_locked(std::string_view event) {
  if (!last_name_ || *last_name_ != event) last_name_ = std::make_shared<const std::string>(event);
  return last_name_;
}

namespace {

// Two names are mostly the same constant: its address answers first.
bool same_name(std::string_view a, std::string_view b) {
  return (a.data() == b.data() && a.size() == b.size()) || a == b;
}

}  // namespace

// Not a pure question: it may switch `dropping_` and counts a drop, so it must be asked once per
// decision. With max_bytes at 1000, bulk that has started to drop goes on until at most 500 bytes
// are held and the queued events are down to half their bound, while activity drops only from 2000
// bytes on.
bool PageOutbox::drops_locked(const OutgoingEvent& event) {
  if (event.loss == OutgoingEvent::Loss::never) return false;
  const std::size_t held = held_locked();
  bool drop = false;
  if (event.loss == OutgoingEvent::Loss::bulk) {
    // Once over the bound, lines go until the page has caught up by half:
    // it gets long runs of lines between its notices, not one in two.
    if (dropping_ && held <= limits_.max_bytes / 2 && queued_events_ <= limits_.max_queued_events / 2)
      dropping_ = false;
    if (!dropping_ && !has_room_locked(0, 0)) dropping_ = true;
    drop = dropping_;
  } else {
    drop = held >= 2 * limits_.max_bytes;
  }
  if (drop) ++stats_.dropped;
  return drop;
}

// An entry without a body is a gap. Only the last entry is extended, so the notice keeps its place
// among the texts around it. Gaps are not counted in queued_bytes_ or queued_events_.
void PageOutbox::note_drop_locked(const OutgoingEvent& event, DropNoticeMaker notice, std::size_t count) {
  if (!queue_.empty()) {
    Entry& last = queue_.back();
    if (!last.body && last.key == event.key && last.topic == event.topic && same_name(*last.event, event.event)) {
      last.dropped += count;
      return;
    }
  }
  Entry gap;
  gap.event = name_locked(event.event);
  gap.topic = std::string(event.topic);
  gap.key = std::string(event.key);
  gap.dropped = count;
  gap.notice = notice;
  queue_.push_back(std::move(gap));
}

bool PageOutbox::admit_locked(const OutgoingEvent& event, DropNoticeMaker notice) {
  if (!drops_locked(event)) return true;
  note_drop_locked(event, notice);
  return false;
}

// Counts bytes and statistics here, since push_run_locked adds only to the number of queued
// events.
void PageOutbox::push_locked(const OutgoingEvent& event, const std::shared_ptr<const std::string>& chunk,
                             std::size_t offset, std::size_t size) {
  queued_bytes_ += size;
  ++stats_.queued;
  push_run_locked(event.event, chunk, offset, size, 1, nullptr);
}

// `size` covers `count` texts and the commas between them; the caller has already counted the
// bytes.
void PageOutbox::push_run_locked(std::string_view event, const std::shared_ptr<const std::string>& chunk,
                                 std::size_t offset, std::size_t size, std::uint32_t count,
                                 const std::shared_ptr<const std::string>& frame) {
  queued_events_ += count;
  Entry* last = queue_.empty() ? nullptr : &queue_.back();
  // The next texts of the same chunk and frame: the entry grows over them
  // and the ',' between them.
  if (last && last->body == chunk && last->offset + last->size + 1 == offset && last->frame == frame &&
      same_name(*last->event, event)) {
    last->size += size + 1;
    last->count += count;
  } else {
    Entry e;
    e.event = name_locked(event);
    e.body = chunk;
    e.offset = offset;
    e.size = size;
    e.count = count;
    e.frame = frame;
    queue_.push_back(std::move(e));
  }
  stats_.peak_bytes = std::max(stats_.peak_bytes, held_locked());
  peak_since_ = std::max(peak_since_, held_locked());
}

// Queues a series whose texts lie in one shared buffer. The buffer is made at the first admitted
// event and handed back through `made`, so further windows reuse it and a series nobody takes is
// never written. Neighbouring texts are gathered into a run and queued by flush().
void PageOutbox::offer_texts_locked(std::span<const OutgoingEvent> events, std::shared_ptr<const SeriesTexts>& made,
                                    const SeriesMaker& make, DropNoticeMaker notice) {
  std::shared_ptr<const std::string> chunk;
  // An aliasing pointer: it points at the buffer but owns the whole SeriesTexts, so queued entries
  // keep the texts alive.
  if (made) chunk = std::shared_ptr<const std::string>(made, &made->buffer);
  // A series is mostly of one event and topic: the listening is looked up
  // again only when they change.
  std::string_view event_seen, topic_seen;
  bool listened = false, asked = false;
  // The run of admitted texts not yet queued: [begin, end) of the chunk,
  // `count` texts of the event `run_event` in the frame `run_frame`, the
  // ',' after the last one not counted.
  std::string_view run_event;
  const SeriesTexts::Frame* run_frame = nullptr;
  std::size_t begin = 0, end = 0;
  std::uint32_t count = 0;
  auto flush = [&] {
    if (count > 0) {
      std::shared_ptr<const std::string> frame;
      if (run_frame) frame = std::shared_ptr<const std::string>(made, &run_frame->text);
      // Counted as they were admitted; the run counts them again.
      queued_events_ -= count;
      // `end` is the start of the following text, so one is taken off for the comma before it.
      push_run_locked(run_event, chunk, begin, end - begin - 1, count, frame);
    }
    count = 0;
  };
  const std::size_t total = series_size(events);
  std::size_t next = 0;  // the index of the first event `e` stands for
  for (const OutgoingEvent& e : events) {
    const std::size_t first = next;
    // A count of 0 is treated as 1.
    const std::size_t after = first + std::max<std::uint32_t>(e.count, 1);
    next = after;
    if (!asked || !same_name(e.event, event_seen) || !same_name(e.topic, topic_seen)) {
      listened = listens_locked(e.event, e.topic);
      event_seen = e.event;
      topic_seen = e.topic;
      asked = true;
    }
    if (!listened) continue;
    for (std::size_t i = first; i < after; ++i) {
      if (drops_locked(e)) {
        // Texts admitted earlier must be queued first, or the gap would stand before them.
        flush();
        // A drop adds nothing to what the window holds, so the rest of the
        // run would be dropped one by one as well: it goes at once.
        const std::size_t rest = after - i;
        // drops_locked has already counted one. If a run of 10 starts to drop at its fourth event,
        // `rest` is 7 and 6 are added here.
        stats_.dropped += rest - 1;
        note_drop_locked(e, notice, rest);
        i = after - 1;
        continue;
      }
      if (!made) {
        auto texts = std::make_shared<SeriesTexts>();
        make(*texts);
        // There must be one start per text and one closing offset, or the lookups below would read
        // past the end. Nothing waits for flush() here, as no text is admitted before `made` is
        // set.
        if (texts->starts.size() != total + 1) return;
        made = std::move(texts);
        chunk = std::shared_ptr<const std::string>(made, &made->buffer);
      }
      if (!made->has(i)) continue;
      const std::size_t start = made->starts[i];
      const SeriesTexts::Frame* frame = made->frame(i);
      // The rest of a run of lines in one frame at once, when it all fits
      // under the bound: one at a time, each would be admitted.
      std::size_t last = i + 1;
      if (after - i > 1 && frame && e.loss == OutgoingEvent::Loss::bulk && !dropping_ &&
          made->frame(after - 1) == frame) {
        // Each text is followed by one separator, which does not count. Three texts of 4 bytes
        // starting at 0, 5 and 10, with the closing offset 15, make 15 - 0 - 3 = 12 bytes.
        const std::size_t bytes = made->starts[after] - start - (after - i);
        if (has_room_locked(bytes, after - i)) last = after;
      }
      const std::size_t stop = made->starts[last];
      // A run must be unbroken in the buffer and keep one event and frame, because it is queued as
      // a single slice.
      if (count > 0 && (start != end || frame != run_frame || !same_name(e.event, run_event))) flush();
      if (count == 0) {
        begin = start;
        run_event = e.event;
        run_frame = frame;
      }
      end = stop;
      count += static_cast<std::uint32_t>(last - i);
      // Counted now, so the next event's admission sees it.
      queued_bytes_ += stop - start - (last - i);
      queued_events_ += last - i;
      stats_.queued += last - i;
      i = last - 1;
    }
  }
  flush();
}

// Listening and admission come before `make`, so no text is made for an event that is not taken.
// The text stays in `body` for the next window. Returns whether the event was queued.
bool PageOutbox::offer_locked(const OutgoingEvent& event, std::shared_ptr<const std::string>& body,
                              const BodyMaker& make, std::size_t index, DropNoticeMaker notice) {
  if (!listens_locked(event.event, event.topic)) return false;
  if (!admit_locked(event, notice)) return false;
  if (!body) body = make(index);
  if (!body) return false;
  push_locked(event, body, 0, body->size());
  return true;
}

// Like offer_locked, for a text that already exists as part of a larger buffer.
bool PageOutbox::offer_slice_locked(const OutgoingEvent& event, const std::shared_ptr<const std::string>& chunk,
                                    std::size_t offset, std::size_t size, DropNoticeMaker notice) {
  if (!listens_locked(event.event, event.topic)) return false;
  if (!admit_locked(event, notice)) return false;
  push_locked(event, chunk, offset, size);
  return true;
}

// `make` runs while this outbox is locked, so it should be quick and must not call back into it.
bool PageOutbox::offer(const OutgoingEvent& event, std::shared_ptr<const std::string>& body, const BodyMaker& make,
                       std::size_t index, DropNoticeMaker notice) {
  std::lock_guard lock(mu_);
  return offer_locked(event, body, make, index, notice);
}

std::optional<PageOutbox::Batch> PageOutbox::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty() || in_flight_ >= limits_.in_flight) return std::nullopt;
  Batch b;
  // The first entry is taken whatever its size, so a huge text cannot block the queue. Entries are
  // not split: with batch_events at 100, a joined entry of 250 texts still goes out whole.
  while (!queue_.empty() && b.events < limits_.batch_events && (b.events == 0 || b.bytes < limits_.batch_bytes)) {
    Entry& e = queue_.front();
    Slice slice{e.body, e.offset, e.size};
    std::size_t count = e.count;
    if (!e.body) {
      // Without a maker there is no way to tell the page, so the gap is discarded.
      if (e.notice == nullptr) {
        queue_.pop_front();
        continue;
      }
      // The notice is written only now, when its number of dropped events is final.
      auto text = std::make_shared<const std::string>(e.notice(e.topic, e.key, e.dropped));
      slice = Slice{text, 0, text->size()};
      count = 1;
      ++stats_.notices;
      ++stats_.queued;
    } else {
      // An entry of `count` texts contains count - 1 commas that were never added to
      // queued_bytes_. The minimum keeps the unsigned counters from wrapping.
      queued_bytes_ -= std::min(queued_bytes_, e.size - (e.count - 1));
      queued_events_ -= std::min<std::size_t>(queued_events_, e.count);
    }
    // A new run starts when the event or frame changes; order is kept, so the same event can head
    // several runs.
    if (b.runs.empty() || b.runs.back().event != *e.event || b.runs.back().frame != e.frame) {
      b.runs.push_back(Batch::Run{*e.event, e.frame, {}});
    }
    b.bytes += slice.size;
    b.runs.back().bodies.push_back(std::move(slice));
    b.events += count;
    queue_.pop_front();
  }
  // The queue held nothing but gaps without a maker; no batch is counted as in flight.
  if (b.events == 0) return std::nullopt;
  ++in_flight_;
  in_flight_bytes_ += b.bytes;
  stats_.peak_bytes = std::max(stats_.peak_bytes, held_locked());
  peak_since_ = std::max(peak_since_, held_locked());
  return b;
}

// Call once for each batch taken, with its `bytes`. Waiters are woken after the lock is released,
// so they can take it at once.
void PageOutbox::finished(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (in_flight_ > 0) --in_flight_;
    in_flight_bytes_ -= std::min(in_flight_bytes_, bytes);
  }
  room_.notify_all();
}

bool PageOutbox::wait_for_room(std::chrono::milliseconds max) {
  std::unique_lock lock(mu_);
  // The condition is tested again after each wake-up, and at the timeout the result says whether
  // there is room then.
  return room_.wait_for(lock, max, [&] { return has_room_locked(0, 0); });
}

bool PageOutbox::idle() const {
  std::lock_guard lock(mu_);
  return queue_.empty() && in_flight_ == 0;
}

// Gaps are not counted, so a queue of nothing but gaps does not hold a batch although ready() can
// be true.
bool PageOutbox::holds_a_batch() const {
  std::lock_guard lock(mu_);
  return queued_events_ >= limits_.batch_events || queued_bytes_ >= limits_.batch_bytes;
}

bool PageOutbox::ready() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() && in_flight_ < limits_.in_flight;
}

PageOutbox::Stats PageOutbox::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.held_bytes = held_locked();
  return s;
}

std::size_t PageOutbox::take_peak() {
  std::lock_guard lock(mu_);
  std::size_t p = peak_since_;
  // The next period starts from what is held now, not from zero, since those bytes belong to it as
  // well.
  peak_since_ = held_locked();
  return p;
}

// `made` is shared by the windows served in turn: the first that takes event i makes its text. The
// lock is held for the whole series, so no other producer's events come between.
void offer_series(PageOutbox& box, std::span<const OutgoingEvent> events,
                  std::vector<std::shared_ptr<const std::string>>& made, const BodyMaker& body,
                  DropNoticeMaker notice) {
  if (made.size() < events.size()) made.resize(events.size());
  auto lock = box.lock();
  for (std::size_t i = 0; i < events.size(); ++i) box.offer_locked(events[i], made[i], body, i, notice);
}

// The same for texts made together: pass the same `made` for each window, and the series is
// written at most once if the maker succeeds.
void offer_series_texts(PageOutbox& box, std::span<const OutgoingEvent> events,
                        std::shared_ptr<const SeriesTexts>& made, const SeriesMaker& make, DropNoticeMaker notice) {
  auto lock = box.lock();
  box.offer_texts_locked(events, made, make, notice);
}

}  // namespace korvane::platform
