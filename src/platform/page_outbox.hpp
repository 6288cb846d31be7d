// What one window's page is sent, between the native side and the page's
// script: the events the page listens to, queued in order and handed to the
// page many at a time, within a bound on the bytes held for it.
//
// The bound covers what waits here and what has been handed to the page and
// not yet run by it. A page that falls behind loses bulk events (lines of
// output) first, activity events only at twice the bound: in their place it
// gets one notice that says how many were left out, in the same place of its
// stream. Every other event (a state, a decision) is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_events.hpp"
#include "platform/page_series.hpp"

namespace korvane::platform {

class PageOutbox {
 public:
  struct Limits {
    // Queued and handed over, not yet run by the page.
    std::size_t max_bytes = 4u << 20;
    // Events waiting to be handed over: past this many, lines are left out
    // as past `max_bytes`. Short lines are many to a megabyte, and a page
    // takes each one by one: an event that comes after them (the final one)
    // waits behind at most this many.
    std::size_t max_queued_events = 16384;
    // One hand-over: at most this many events and (beyond the first) bytes.
    std::size_t batch_events = 4096;
    std::size_t batch_bytes = 256u << 10;
    // Hand-overs the page has not yet run.
    std::size_t in_flight = 2;
  };

  // A piece of a text holding one or more payloads one after another,
  // separated by ','.
  struct Slice {
    std::shared_ptr<const std::string> chunk;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::string_view view() const { return std::string_view(*chunk).substr(offset, size); }
  };

  // One hand-over: runs of events of one name, in order.
  struct Batch {
    struct Run {
      std::string event;
      // The envelope frame the bodies (lines) go into; null when each body
      // is its whole payload.
      std::shared_ptr<const std::string> frame;
      std::vector<Slice> bodies;
    };
    std::vector<Run> runs;
    std::size_t events = 0;
    std::size_t bytes = 0;
    // The runs as a JavaScript argument: ["name", [body, ...], ...], a run
    // of framed lines as [["name", frame], [line, ...]].
    std::string script_argument() const;
  };

  struct Stats {
    std::uint64_t queued = 0;    // events taken in, notices included
    std::uint64_t dropped = 0;   // bulk events left out
    std::uint64_t notices = 0;   // notices put in their place
    std::size_t held_bytes = 0;  // queued and in flight now
    std::size_t peak_bytes = 0;  // the most ever held
  };

  explicit PageOutbox(Limits limits);
  PageOutbox();

  // The page's listening. `topics` empty: every envelope of the event.
  void listen(std::string_view event, const std::vector<std::string>& topics);
  void unlisten(std::string_view event, const std::vector<std::string>& topics);
  // A new page: it listens to nothing and what was queued for the old one is
  // dropped (what is in flight still counts until the page reports it run).
  void reset();
  bool listens(std::string_view event, std::string_view topic) const;

  // Queue one event; `body` is made (once, shared by the windows) only when
  // it is queued. Returns whether it was queued. Use under `lock()`.
  // `body` is the event's text when another window made it already.
  bool offer_locked(const OutgoingEvent& event, std::shared_ptr<const std::string>& body, const BodyMaker& make,
                    std::size_t index, DropNoticeMaker notice);
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mu_); }

  // Queue one event whose text is the `size` bytes at `offset` of `chunk`
  // (made once for a whole series and shared by the windows). An event that
  // follows the one before it in the same chunk joins its entry. Use under
  // `lock()`.
  bool offer_slice_locked(const OutgoingEvent& event, const std::shared_ptr<const std::string>& chunk,
                          std::size_t offset, std::size_t size, DropNoticeMaker notice);
  // Whether an event the page listens to goes in (it is not left out);
  // counts what is left out. Use under `lock()`.
  bool admit_locked(const OutgoingEvent& event, DropNoticeMaker notice);
  // Use under `lock()`.
  bool listens_locked(std::string_view event, std::string_view topic) const;
  // Queues an admitted event's text (`size` bytes at `offset` of `chunk`).
  // Use under `lock()`.
  void push_locked(const OutgoingEvent& event, const std::shared_ptr<const std::string>& chunk, std::size_t offset,
                   std::size_t size);
  // Offers a whole series whose texts are made at once (by the first window
  // that takes one of its events) into `made`. The events admitted one
  // after another go in as one entry: what a burst costs is a few steps per
  // event, not a queue entry and a look-up. Use under `lock()`.
  void offer_texts_locked(std::span<const OutgoingEvent> events, std::shared_ptr<const SeriesTexts>& made,
                          const SeriesMaker& make, DropNoticeMaker notice);

  // The same, taking the lock.
  bool offer(const OutgoingEvent& event, std::shared_ptr<const std::string>& body, const BodyMaker& make,
             std::size_t index, DropNoticeMaker notice);

  // The next hand-over, when something waits and fewer than `in_flight`
  // are out; its bytes count as held until `finished`.
  std::optional<Batch> take();
  // The page has run a hand-over of this many bytes.
  void finished(std::size_t bytes);
  // Waits until the events held weigh less than the bound (or `max` passes).
  // For producers that must not lose their events and can wait (a terminal).
  // Whether there is room.
  bool wait_for_room(std::chrono::milliseconds max);

  // Nothing queued and nothing in flight.
  bool idle() const;
  // Something queued and a hand-over may go now.
  bool ready() const;
  // What is queued fills a hand-over (its events or its bytes).
  bool holds_a_batch() const;
  Stats stats() const;
  // The most ever held since the last call, and resets it.
  std::size_t take_peak();

 private:
  struct Entry {
    std::shared_ptr<const std::string> event;
    // The payloads: one or more, one after another (null: a notice still
    // counting).
    std::shared_ptr<const std::string> body;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::uint32_t count = 0;
    // The frame of the payloads when they are lines alone.
    std::shared_ptr<const std::string> frame;
    // A notice: what it stands for.
    std::string topic;
    std::string key;
    std::uint64_t dropped = 0;
    DropNoticeMaker notice = nullptr;
  };
  struct Listening {
    int all = 0;
    std::map<std::string, int, std::less<>> topics;
  };


  // The event's name, shared with the entry before it when the same (most
  // are "korvane://bridge").
  std::shared_ptr<const std::string> name_locked(std::string_view event);
  // Whether an event the page listens to is left out now (and the drop
  // state it leaves); counts it when it is.
  bool drops_locked(const OutgoingEvent& event);
  // Counts `count` left-out events in the notice that ends the queue, or a new
  // one.
  void note_drop_locked(const OutgoingEvent& event, DropNoticeMaker notice, std::size_t count = 1);
  // Queues `count` texts held one after another (separated by ',') in the
  // `size` bytes at `offset` of `chunk`; their bytes are counted already.
  void push_run_locked(std::string_view event, const std::shared_ptr<const std::string>& chunk, std::size_t offset,
                       std::size_t size, std::uint32_t count, const std::shared_ptr<const std::string>& frame);
  std::size_t held_locked() const { return queued_bytes_ + in_flight_bytes_; }
  // Whether `bytes` more and `events` more stay under both bounds.
  bool has_room_locked(std::size_t bytes, std::size_t events) const {
    return held_locked() + bytes < limits_.max_bytes && queued_events_ + events < limits_.max_queued_events;
  }

  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::map<std::string, Listening, std::less<>> listening_;
  std::deque<Entry> queue_;
  std::shared_ptr<const std::string> last_name_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_events_ = 0;  // in entries with texts
  std::size_t in_flight_bytes_ = 0;
  std::size_t in_flight_ = 0;
  // Dropping bulk events until the held bytes fall under half the bound.
  bool dropping_ = false;
  Stats stats_;
  std::size_t peak_since_ = 0;
};

// Offers a series of events to one window's outbox under one lock. `made`
// holds one text per event, shared by the windows the series is offered to
// in turn: each is made by the first window that takes its event.
void offer_series(PageOutbox& box, std::span<const OutgoingEvent> events,
                  std::vector<std::shared_ptr<const std::string>>& made, const BodyMaker& body,
                  DropNoticeMaker notice);

// The same with the series' texts made at once (by the first window that
// takes one of its events) into `made`, shared by the windows.
void offer_series_texts(PageOutbox& box, std::span<const OutgoingEvent> events,
                        std::shared_ptr<const SeriesTexts>& made, const SeriesMaker& make, DropNoticeMaker notice);

}  // namespace korvane::platform
