#include "platform/page_outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace korvane::platform {
namespace {

constexpr std::string_view kBridge = "korvane://bridge";

// What the page has been handed, in order: "<topic>/<action>:<n>" for each
// envelope, n being the payload's `n` or, for a notice, `dropped`.
struct FakePage {
  std::vector<json::Value> got;
  void run(const PageOutbox::Batch& b) {
    auto runs = json::Value::parse(b.script_argument());
    ASSERT_TRUE(runs.is_array());
    ASSERT_EQ(runs.size() % 2, 0u);
    for (std::size_t r = 0; r < runs.size(); r += 2) {
      if (runs[r].is_string()) {
        for (auto& p : runs[r + 1]) got.push_back(p);
        continue;
      }
      // Lines in a frame, as the page's bridge hands them out: each in a
      // copy of the frame.
      ++framed_runs;
      for (auto& line : runs[r + 1]) {
        json::Value env = runs[r][1];
        env["payload"]["line"] = line;
        got.push_back(env);
      }
    }
  }
  int framed_runs = 0;
  // Takes and runs everything the outbox hands over.
  void catch_up(PageOutbox& box) {
    while (auto b = box.take()) {
      run(*b);
      box.finished(b->bytes);
    }
  }
};

std::string envelope(std::string_view topic, std::string_view action, int n, std::size_t pad = 0) {
  return json::dump(json::Value{{"topic", std::string(topic)},
                                {"action", std::string(action)},
                                {"payload", {{"n", n}, {"pad", std::string(pad, 'x')}}}});
}

std::string notice(std::string_view topic, std::string_view key, std::uint64_t dropped) {
  return json::dump(json::Value{{"topic", std::string(topic)},
                                {"action", "lines_dropped"},
                                {"payload", {{"dropped", dropped}, {"session_id", std::string(key)}}}});
}

struct Offered {
  std::string topic, action;
  int n;
  bool bulk;
};

// Offers events one by one; `made` counts the texts made.
void offer_all(PageOutbox& box, const std::vector<Offered>& events, std::size_t pad, int* made = nullptr) {
  for (const auto& e : events) {
    OutgoingEvent out{kBridge, e.topic, e.bulk ? OutgoingEvent::Loss::bulk : OutgoingEvent::Loss::never, "s1"};
    std::shared_ptr<const std::string> body;
    box.offer(out, body,
              [&](std::size_t) {
                if (made) ++*made;
                return std::make_shared<const std::string>(envelope(e.topic, e.action, e.n, pad));
              },
              0, &notice);
  }
}

PageOutbox::Limits small() {
  PageOutbox::Limits l;
  l.max_bytes = 64 * 1024;
  l.batch_bytes = 8 * 1024;
  l.batch_events = 64;
  l.in_flight = 2;
  return l;
}

// A session: started, 5000 lines of about 1 KiB, an approval in the middle,
// then completed. The page reads nothing until the end, then catches up.
std::vector<Offered> a_session(int lines) {
  std::vector<Offered> v;
  v.push_back({"runtime_session", "session_started", -1, false});
  for (int i = 0; i < lines; ++i) {
    if (i == lines / 2) v.push_back({"runtime_session", "approval_requested", -2, false});
    v.push_back({"runtime_session", "stdout", i, true});
  }
  v.push_back({"runtime_session", "completed", -3, false});
  return v;
}

TEST(PageOutbox, APageThatStopsReadingGetsEveryStateEventAndANoticeThenGoesOn) {
  PageOutbox box(small());
  box.listen(kBridge, {"runtime_session"});
  FakePage page;
  // The page takes the first hand-overs and then stops running them.
  auto first = box.take();
  EXPECT_FALSE(first);  // nothing yet
  const int kLines = 5000;
  auto events = a_session(kLines);
  offer_all(box, events, 1000);
  // Held: within the bound plus what was kept of state events and one line.
  EXPECT_LE(box.stats().peak_bytes, small().max_bytes + 4096);
  page.catch_up(box);
  EXPECT_TRUE(box.idle());

  std::vector<std::string> actions;
  std::uint64_t lines_got = 0, lines_dropped = 0;
  int last_line = -1;
  for (const auto& e : page.got) {
    const std::string action = e["action"].get<std::string>();
    actions.push_back(action);
    if (action == "stdout") {
      int n = e["payload"]["n"].get<int>();
      EXPECT_GT(n, last_line) << "lines out of order";
      last_line = n;
      ++lines_got;
    } else if (action == "lines_dropped") {
      EXPECT_EQ(e["payload"]["session_id"], "s1");
      lines_dropped += e["payload"]["dropped"].get<std::uint64_t>();
    }
  }
  // Every state event, in place: first, in the middle, last.
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "session_started");
  EXPECT_EQ(actions.back(), "completed");
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "approval_requested"), 1);
  EXPECT_GT(lines_dropped, 0u);
  EXPECT_GT(lines_got, 0u);
  EXPECT_EQ(lines_got + lines_dropped, static_cast<std::uint64_t>(kLines));
  EXPECT_EQ(box.stats().dropped, lines_dropped);

  // It goes on: the next lines all arrive once it keeps up.
  page.got.clear();
  for (int i = 0; i < 100; ++i) {
    offer_all(box, {{"runtime_session", "stdout", kLines + i, true}}, 1000);
    page.catch_up(box);
  }
  ASSERT_EQ(page.got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(page.got[static_cast<std::size_t>(i)]["payload"]["n"], kLines + i);
}

// Offers events in series of `burst`, each series' texts made at once and
// shared by `boxes`; `made` counts the series made.
void offer_in_series(const std::vector<PageOutbox*>& boxes, const std::vector<Offered>& events, std::size_t burst,
                     std::size_t pad, int* made = nullptr, const std::function<void()>& after = nullptr) {
  for (std::size_t from = 0; from < events.size(); from += burst) {
    const std::size_t to = std::min(events.size(), from + burst);
    std::vector<OutgoingEvent> series;
    for (std::size_t i = from; i < to; ++i) {
      const auto& e = events[i];
      series.push_back({kBridge, e.topic, e.bulk ? OutgoingEvent::Loss::bulk : OutgoingEvent::Loss::never, "s1"});
    }
    SeriesMaker make = [&](SeriesTexts& out) {
      if (made) ++*made;
      for (std::size_t i = from; i < to; ++i) {
        out.starts.push_back(out.buffer.size());
        out.buffer += envelope(events[i].topic, events[i].action, events[i].n, pad);
        out.buffer += ',';
      }
      out.starts.push_back(out.buffer.size());
    };
    std::shared_ptr<const SeriesTexts> texts;
    for (auto* box : boxes) offer_series_texts(*box, series, texts, make, &notice);
    if (after) after();
  }
}

// The same session in series whose texts are made at once: the windows
// share them, a page that stops reading still gets every state event in
// place and a notice, in the log's order, and a page that keeps up gets all.
TEST(PageOutbox, SeriesMadeAtOnceKeepTheOrderTheBoundAndTheStateEvents) {
  PageOutbox slow(small()), quick(small());
  slow.listen(kBridge, {"runtime_session"});
  quick.listen(kBridge, {});
  const int kLines = 5000;
  auto events = a_session(kLines);
  FakePage slow_page, quick_page;
  int made = 0;
  // The quick page runs what it gets after each series; the slow one reads
  // nothing until the end.
  offer_in_series({&slow, &quick}, events, 256, 100, &made, [&] { quick_page.catch_up(quick); });
  EXPECT_EQ(made, static_cast<int>((events.size() + 255) / 256)) << "one text per series, for both windows";
  EXPECT_LE(slow.stats().peak_bytes, small().max_bytes + 256 * 200);
  slow_page.catch_up(slow);
  EXPECT_TRUE(slow.idle());

  auto check = [&](const FakePage& page, bool all) {
    std::vector<std::string> actions;
    std::uint64_t got = 0, dropped = 0;
    int last = -1;
    for (const auto& e : page.got) {
      const std::string action = e["action"].get<std::string>();
      actions.push_back(action);
      if (action == "stdout") {
        const int n = e["payload"]["n"].get<int>();
        EXPECT_GT(n, last) << "lines out of order";
        last = n;
        ++got;
      } else if (action == "lines_dropped") {
        dropped += e["payload"]["dropped"].get<std::uint64_t>();
      }
    }
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.front(), "session_started");
    EXPECT_EQ(actions.back(), "completed");
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "approval_requested"), 1);
    EXPECT_EQ(got + dropped, static_cast<std::uint64_t>(kLines));
    if (all) {
      EXPECT_EQ(dropped, 0u);
    } else {
      EXPECT_GT(dropped, 0u);
      EXPECT_GT(got, 0u);
    }
  };
  check(quick_page, true);
  check(slow_page, false);
  // Hand-overs keep their bound on events, one series' run at most beyond.
  offer_in_series({&quick}, a_session(3000), 256, 10);
  while (auto b = quick.take()) {
    EXPECT_LE(b->events, small().batch_events + 256);
    quick.finished(b->bytes);
  }
}

// A notice stands where its lines would have been: what comes before and
// after it keeps its place, so the page's order is the log's order.
TEST(PageOutbox, ANoticeTakesThePlaceOfTheLinesItStandsFor) {
  PageOutbox::Limits l = small();
  l.max_bytes = 4096;
  PageOutbox box(l);
  box.listen(kBridge, {});
  std::vector<Offered> v;
  for (int i = 0; i < 20; ++i) v.push_back({"runtime_session", "stdout", i, true});
  v.push_back({"runtime_session", "waiting_for_input", 100, false});
  for (int i = 20; i < 40; ++i) v.push_back({"runtime_session", "stdout", i, true});
  offer_all(box, v, 1000);
  FakePage page;
  page.catch_up(box);
  std::vector<std::string> seen;
  for (const auto& e : page.got) {
    std::string a = e["action"].get<std::string>();
    seen.push_back(a == "stdout" ? "line" : a == "lines_dropped" ? "gap" : a);
  }
  // Lines, a gap, the state event, a gap (the drops go on until the page
  // catches up), nothing after.
  std::vector<std::string> want;
  for (std::size_t i = 0; i < seen.size() && seen[i] == "line"; ++i) want.push_back("line");
  want.insert(want.end(), {"gap", "waiting_for_input", "gap"});
  EXPECT_EQ(seen, want);
}

// Activity (a tool call) is left out only far behind, after the lines; a
// state event never, however far.
TEST(PageOutbox, ActivityGoesOnlyFarBehindAndStateEventsNever) {
  PageOutbox::Limits l = small();
  l.max_bytes = 10 * 1024;
  PageOutbox box(l);
  box.listen(kBridge, {});
  auto offer = [&](OutgoingEvent::Loss loss, int n) {
    OutgoingEvent out{kBridge, "runtime_session", loss, "s1"};
    std::shared_ptr<const std::string> body;
    return box.offer(out, body,
                     [&](std::size_t) {
                       return std::make_shared<const std::string>(envelope("runtime_session", "x", n, 1000));
                     },
                     0, &notice);
  };
  int n = 0;
  while (offer(OutgoingEvent::Loss::bulk, n)) ++n;  // up to the bound
  EXPECT_FALSE(offer(OutgoingEvent::Loss::bulk, n));
  int activity = 0;
  while (offer(OutgoingEvent::Loss::activity, n)) ++activity;
  EXPECT_GT(activity, 0) << "activity is kept past the bound";
  EXPECT_GE(box.stats().held_bytes, 2 * l.max_bytes);
  EXPECT_LT(box.stats().held_bytes, 2 * l.max_bytes + 2048);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(offer(OutgoingEvent::Loss::never, i)) << "a state event is never left out";
}

TEST(PageOutbox, OnlyWhatThePageListensToIsQueued) {
  PageOutbox box;
  int made = 0;
  offer_all(box, {{"runtime_session", "stdout", 1, true}}, 0, &made);
  EXPECT_EQ(made, 0) << "no text is made for a page that does not listen";
  EXPECT_TRUE(box.idle());

  box.listen(kBridge, {"auth", "notification"});
  offer_all(box, {{"runtime_session", "stdout", 1, true}, {"auth", "complete", 2, false}}, 0, &made);
  EXPECT_EQ(made, 1);
  box.listen(kBridge, {});
  offer_all(box, {{"runtime_session", "stdout", 3, true}}, 0, &made);
  EXPECT_EQ(made, 2);
  box.unlisten(kBridge, {});
  offer_all(box, {{"runtime_session", "stdout", 4, true}, {"notification", "x", 5, false}}, 0, &made);
  EXPECT_EQ(made, 3);
  FakePage page;
  page.catch_up(box);
  ASSERT_EQ(page.got.size(), 3u);
  EXPECT_EQ(page.got[0]["payload"]["n"], 2);
  EXPECT_EQ(page.got[1]["payload"]["n"], 3);
  EXPECT_EQ(page.got[2]["payload"]["n"], 5);

  // A new page listens to nothing, and gets nothing queued for the old one.
  offer_all(box, {{"auth", "complete", 6, false}}, 0);
  box.reset();
  EXPECT_FALSE(box.listens(kBridge, "auth"));
  page.got.clear();
  page.catch_up(box);
  EXPECT_TRUE(page.got.empty());
}

// Hand-overs not yet run by the page count toward the bound, and no more
// than the allowed number go out at once.
TEST(PageOutbox, HandOversInFlightAreBounded) {
  PageOutbox box(small());
  box.listen(kBridge, {});
  std::vector<Offered> v;
  for (int i = 0; i < 200; ++i) v.push_back({"auth", "complete", i, false});
  offer_all(box, v, 500);
  auto a = box.take();
  auto b = box.take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(box.take()) << "a third hand-over while two are out";
  EXPECT_LE(a->bytes, small().batch_bytes + 1024);
  EXPECT_EQ(a->runs.size(), 1u);
  EXPECT_EQ(a->runs[0].event, kBridge);
  box.finished(a->bytes);
  EXPECT_TRUE(box.take());
}

// A producer that must lose nothing (a terminal) waits for room, and goes on
// once the page has run what it was handed.
TEST(PageOutbox, WaitForRoomReturnsOnceThePageCatchesUp) {
  PageOutbox::Limits l = small();
  l.max_bytes = 8 * 1024;
  PageOutbox box(l);
  box.listen(kBridge, {"pty"});
  std::vector<Offered> v;
  for (int i = 0; i < 40; ++i) v.push_back({"pty", "data", i, false});
  offer_all(box, v, 1000);
  EXPECT_GE(box.stats().held_bytes, l.max_bytes);
  std::atomic<bool> through{false};
  std::thread producer([&] {
    box.wait_for_room(std::chrono::minutes(5));
    through = true;
  });
  FakePage page;
  page.catch_up(box);
  producer.join();
  EXPECT_TRUE(through);
  EXPECT_EQ(page.got.size(), 40u) << "a terminal's output is never dropped";
}

// Lines whose texts are framed reach the page as their whole envelopes, in
// order among the other events, a run of them in one frame; a window that
// falls behind loses lines in frames as any others, with a notice.
TEST(PageOutbox, FramedLinesReachThePageAsTheirEnvelopes) {
  // Per event: its line (none: a state event with its whole text) and its
  // frame's stream.
  struct Ev {
    const char* line;
    const char* stream;
  };
  std::vector<Ev> evs = {{nullptr, "session_started"}, {"one", "stdout"}, {"two \"q\"", "stdout"},
                         {"err", "stderr"},            {"three", "stdout"}, {nullptr, "completed"}};
  auto series_of = [&](std::size_t times, std::vector<OutgoingEvent>& out, SeriesMaker& make) {
    out.clear();
    for (std::size_t t = 0; t < times; ++t) {
      for (const auto& e : evs) {
        out.push_back({kBridge, "runtime_session", e.line ? OutgoingEvent::Loss::bulk : OutgoingEvent::Loss::never,
                       "s1"});
      }
    }
    make = [&, times](SeriesTexts& texts) {
      std::string last;
      for (std::size_t t = 0; t < times; ++t) {
        for (const auto& e : evs) {
          texts.starts.push_back(texts.buffer.size());
          if (!e.line) {
            texts.frame_of.push_back(0);
            texts.buffer += json::dump(json::Value{{"action", e.stream}, {"payload", json::Value::object()}});
          } else {
            if (last != e.stream) {
              std::string head = R"({"action":")" + std::string(e.stream) + R"(","payload":{"line":)";
              texts.frames.push_back({head + "null}}", head.size()});
              last = e.stream;
            }
            texts.frame_of.push_back(static_cast<std::uint32_t>(texts.frames.size()));
            texts.buffer += json::dump(json::Value(std::string(e.line) + std::string(200, ' ')));
          }
          texts.buffer += ',';
        }
        last.clear();
      }
      texts.starts.push_back(texts.buffer.size());
    };
  };
  // "action", or "action:line" for a line (its first 9 characters).
  auto action_of = [](const json::Value& env) {
    const std::string a = env["action"].get<std::string>();
    const json::Value& p = env["payload"];
    if (a == "lines_dropped" || !p.contains("line")) return a;
    return a + ":" + p["line"].get<std::string>().substr(0, 9);
  };

  PageOutbox quick, slow(small());
  quick.listen(kBridge, {});
  slow.listen(kBridge, {});
  std::vector<OutgoingEvent> series;
  SeriesMaker make;
  series_of(1, series, make);
  std::shared_ptr<const SeriesTexts> made;
  offer_series_texts(quick, series, made, make, &notice);
  FakePage page;
  page.catch_up(quick);
  std::vector<std::string> got;
  for (const auto& e : page.got) got.push_back(action_of(e));
  EXPECT_EQ(got, (std::vector<std::string>{"session_started", "stdout:one      ", "stdout:two \"q\"  ", "stderr:err      ",
                                           "stdout:three    ", "completed"}));
  EXPECT_EQ(page.framed_runs, 3) << "one run per frame";
  for (std::size_t i = 0; i < page.got.size(); ++i) {
    EXPECT_EQ(page.got[i], json::Value::parse(made->envelope(i))) << i;
  }

  // Far behind: the lines go, the state events stay, in order.
  series_of(400, series, make);
  made.reset();
  offer_series_texts(slow, series, made, make, &notice);
  // Held: the bound, one line past it, and the state events kept past it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < series.size(); ++i) kept += made->frame(i) ? 0 : made->text(i).size();
  EXPECT_LE(slow.stats().peak_bytes, small().max_bytes + 1024 + kept);
  FakePage behind;
  behind.catch_up(slow);
  std::uint64_t lines = 0, dropped = 0, states = 0;
  for (const auto& e : behind.got) {
    const std::string a = action_of(e);
    if (a == "lines_dropped") dropped += e["payload"]["dropped"].get<std::uint64_t>();
    else if (a == "session_started" || a == "completed") ++states;
    else ++lines;
  }
  EXPECT_EQ(states, 800u);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(lines + dropped, 1600u);
}

// A run of lines offered as one entry that stands for them all goes in as
// the same lines offered one by one would: the same lines reach the page, the
// same are left out with the same notices, at the bound or under it.
TEST(PageOutbox, ARunOfLinesAsOneEntryIsTakenAsItsLinesOneByOne) {
  constexpr std::size_t kRuns = 60, kLines = 50;
  // The texts of the whole series: a state event, then a run of lines in
  // its frame, over and over.
  SeriesMaker make = [](SeriesTexts& texts) {
    for (std::size_t r = 0; r < kRuns; ++r) {
      texts.starts.push_back(texts.buffer.size());
      texts.frame_of.push_back(0);
      texts.buffer += json::dump(json::Value{{"action", "tool_call"}, {"payload", {{"n", static_cast<int>(r)}}}});
      texts.buffer += ',';
      const std::string head = R"({"action":"stdout","payload":{"line":)";
      texts.frames.push_back({head + "null}}", head.size()});
      for (std::size_t i = 0; i < kLines; ++i) {
        texts.starts.push_back(texts.buffer.size());
        texts.frame_of.push_back(static_cast<std::uint32_t>(texts.frames.size()));
        texts.buffer += json::dump(json::Value(std::to_string(r * kLines + i) + std::string(100, '.')));
        texts.buffer += ',';
      }
    }
    texts.starts.push_back(texts.buffer.size());
  };
  const OutgoingEvent state{kBridge, "runtime_session", OutgoingEvent::Loss::never, "s1"};
  const OutgoingEvent line{kBridge, "runtime_session", OutgoingEvent::Loss::bulk, "s1"};
  std::vector<OutgoingEvent> one_by_one, as_runs;
  for (std::size_t r = 0; r < kRuns; ++r) {
    one_by_one.push_back(state);
    one_by_one.insert(one_by_one.end(), kLines, line);
    as_runs.push_back(state);
    OutgoingEvent run = line;
    run.count = kLines;
    as_runs.push_back(run);
  }
  ASSERT_EQ(series_size(as_runs), one_by_one.size());
  // Unread, read now and then, read at once: each crosses the bound at
  // another place of a run; the bound on bytes, or the one on queued events.
  PageOutbox::Limits by_count = small();
  by_count.max_bytes = 64u << 20;
  by_count.max_queued_events = 500;
  for (const auto& limits : {small(), by_count})
  for (const int read_every : {0, 7, 1}) {
    PageOutbox a(limits), b(limits);
    a.listen(kBridge, {});
    b.listen(kBridge, {});
    FakePage page_a, page_b;
    for (int round = 0; round < 20; ++round) {
      std::shared_ptr<const SeriesTexts> made_a, made_b;
      offer_series_texts(a, one_by_one, made_a, make, &notice);
      offer_series_texts(b, as_runs, made_b, make, &notice);
      if (read_every > 0 && round % read_every == 0) {
        page_a.catch_up(a);
        page_b.catch_up(b);
      }
    }
    page_a.catch_up(a);
    page_b.catch_up(b);
    EXPECT_EQ(page_b.got, page_a.got) << "reading every " << read_every;
    EXPECT_EQ(b.stats().dropped, a.stats().dropped) << read_every;
    EXPECT_EQ(b.stats().notices, a.stats().notices) << read_every;
    EXPECT_EQ(b.stats().queued, a.stats().queued) << read_every;
    if (read_every == 0) {
      EXPECT_GT(a.stats().dropped, 0u);
    }
  }
}

// Short lines, many to a megabyte, and a page that does not read: the lines
// past the bound on queued events are left out, so the final event waits
// behind at most that many, with a notice for the rest.
TEST(PageOutbox, AFinalEventWaitsBehindAtMostTheQueuedBoundOfShortLines) {
  PageOutbox::Limits limits;  // the window's own bounds
  PageOutbox box(limits);
  box.listen(kBridge, {});
  const int lines = 200000;
  offer_all(box, a_session(lines), 0);
  FakePage page;
  page.catch_up(box);
  std::size_t before_final = 0, shown = 0;
  std::uint64_t dropped = 0;
  for (const auto& env : page.got) {
    if (env["action"] == "completed") break;
    ++before_final;
    if (env["action"] == "stdout") ++shown;
    if (env["action"] == "lines_dropped") dropped += env["payload"]["dropped"].get<std::uint64_t>();
  }
  ASSERT_LT(before_final, page.got.size()) << "the final event came";
  // The lines, the start, the approval and a notice on each side of it.
  EXPECT_LE(before_final, limits.max_queued_events + 4);
  EXPECT_EQ(shown + dropped, static_cast<std::uint64_t>(lines));
  EXPECT_GT(dropped, 0u);
}

// Two windows share one text per event.
TEST(PageOutbox, WindowsShareOneTextPerEvent) {
  PageOutbox a, b;
  a.listen(kBridge, {});
  b.listen(kBridge, {"runtime_session"});
  int made = 0;
  BodyMaker make = [&](std::size_t i) {
    ++made;
    return std::make_shared<const std::string>(envelope("runtime_session", "stdout", static_cast<int>(i)));
  };
  std::vector<std::shared_ptr<const std::string>> bodies(10);
  OutgoingEvent out{kBridge, "runtime_session", OutgoingEvent::Loss::bulk, "s"};
  for (auto* box : {&a, &b}) {
    for (std::size_t i = 0; i < bodies.size(); ++i) box->offer(out, bodies[i], make, i, &notice);
  }
  EXPECT_EQ(made, 10);
  auto ta = a.take();
  auto tb = b.take();
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->runs[0].bodies[3].chunk.get(), tb->runs[0].bodies[3].chunk.get());
}

}  // namespace
}  // namespace korvane::platform
