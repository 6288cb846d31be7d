// Windows with pages for the benches, headless: each window is the shell's
// own outbox (what the GTK shell hands its web views: the same listening,
// batching, bounds and drops), and its page is a thread that takes each
// hand-over as the shell builds it for WebKit, parses it as the page's
// script would, and hands each envelope to a listener that notes its action.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "platform/page_outbox.hpp"

namespace korvane::bench {

class BenchPages final : public PageEmitter, public SeriesEmitter {
 public:
  struct Seen {
    std::uint64_t envelopes = 0;
    std::uint64_t lines = 0;      // stdout and stderr
    std::uint64_t completed = 0;  // final events: completed, failed, stopped
    std::uint64_t dropped = 0;    // what the notices said was left out
    std::uint64_t batches = 0;
  };

  explicit BenchPages(int windows) : windows_(static_cast<std::size_t>(windows)) {
    for (auto& w : windows_) {
      w.box.listen("korvane://bridge", {});
      w.page = std::thread([this, &w] { page_loop(w); });
    }
  }
  ~BenchPages() override {
    stop_ = true;
    for (auto& w : windows_) {
      {
        std::lock_guard lock(w.mu);
        w.cv.notify_all();
      }
      w.page.join();
    }
  }

  Result<void> emit(std::string_view event, const json::Value& payload) override {
    return emit_text(event, json::dump(payload));
  }
  Result<void> emit_text(std::string_view event, std::string_view payload_json) override {
    auto text = std::make_shared<const std::string>(payload_json);
    OutgoingEvent one{event, {}, OutgoingEvent::Loss::never, {}};
    return emit_events(std::nullopt, std::span<const OutgoingEvent>(&one, 1), [&](std::size_t) { return text; },
                       nullptr);
  }
  Result<void> emit_events(std::optional<std::string_view>, std::span<const OutgoingEvent> events,
                           const BodyMaker& body, DropNoticeMaker notice) override {
    std::vector<std::shared_ptr<const std::string>> made(events.size());
    for (auto& w : windows_) {
      platform::offer_series(w.box, events, made, body, notice);
      wake(w);
    }
    return {};
  }

  Result<void> emit_series(std::optional<std::string_view>, std::span<const OutgoingEvent> events,
                           const SeriesMaker& make, DropNoticeMaker notice, bool more_follows) override {
    std::shared_ptr<const SeriesTexts> made;
    for (auto& w : windows_) {
      platform::offer_series_texts(w.box, events, made, make, notice);
      // As the shell: with more at once, the page gets this series with the
      // next unless it fills a hand-over.
      if (!more_follows || w.box.holds_a_batch()) wake(w);
    }
    return {};
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& w : windows_) {
      std::lock_guard lock(w.mu);
      out.push_back(w.seen);
    }
    return out;
  }
  std::vector<platform::PageOutbox::Stats> stats() const {
    std::vector<platform::PageOutbox::Stats> out;
    for (const auto& w : windows_) out.push_back(w.box.stats());
    return out;
  }
  bool idle() const {
    for (const auto& w : windows_) {
      if (!w.box.idle()) return false;
    }
    return true;
  }

 private:
  struct Window {
    platform::PageOutbox box;
    std::thread page;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;  // under mu
    Seen seen;
  };

  // A page that is busy running what it got needs no wake-up (as the
  // shell posts one delivery while one is pending).
  static void wake(Window& w) {
    std::lock_guard lock(w.mu);
    if (w.waiting) w.cv.notify_all();
  }

  void page_loop(Window& w) {
    simdjson::dom::parser parser;
    while (!stop_) {
      auto batch = w.box.take();
      if (!batch) {
        std::unique_lock lock(w.mu);
        w.waiting = true;
        if (!w.box.ready()) w.cv.wait_for(lock, std::chrono::milliseconds(20));
        w.waiting = false;
        continue;
      }
      // What the shell hands WebKit, then the page's side of it.
      const std::string script = batch->script_argument();
      simdjson::padded_string text(script);
      simdjson::dom::element runs;
      Seen add;
      if (parser.parse(text).get(runs) == simdjson::SUCCESS) {
        simdjson::dom::array arr;
        if (runs.get_array().get(arr) == simdjson::SUCCESS) {
          std::size_t i = 0;
          // A run of lines in a frame: the frame's action is each line's.
          simdjson::dom::element frame;
          bool framed = false;
          for (auto run : arr) {
            if (i++ % 2 == 0) {
              simdjson::dom::array head;
              framed = run.get_array().get(head) == simdjson::SUCCESS && head.at(1).get(frame) == simdjson::SUCCESS;
              continue;
            }
            simdjson::dom::array payloads;
            if (run.get_array().get(payloads) != simdjson::SUCCESS) continue;
            for (auto env : payloads) {
              ++add.envelopes;
              std::string_view action;
              if (framed) {
                // The page puts each line into a copy of the frame.
                std::string_view line;
                if (env.get_string().get(line) != simdjson::SUCCESS ||
                    frame["action"].get_string().get(action) != simdjson::SUCCESS) {
                  continue;
                }
              } else if (env["action"].get_string().get(action) != simdjson::SUCCESS) {
                continue;
              }
              if (action == "stdout" || action == "stderr") {
                ++add.lines;
              } else if (action == "completed" || action == "failed" || action == "stopped") {
                ++add.completed;
              } else if (action == "lines_dropped") {
                std::uint64_t n = 0;
                if (env["payload"]["dropped"].get_uint64().get(n) == simdjson::SUCCESS) add.dropped += n;
              }
            }
          }
        }
      }
      {
        std::lock_guard lock(w.mu);
        w.seen.envelopes += add.envelopes;
        w.seen.lines += add.lines;
        w.seen.completed += add.completed;
        w.seen.dropped += add.dropped;
        ++w.seen.batches;
      }
      w.box.finished(batch->bytes);
    }
  }

  std::vector<Window> windows_;
  std::atomic<bool> stop_{false};
};

}  // namespace korvane::bench
