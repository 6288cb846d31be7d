#include "events/logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fsutil.hpp"
#include "support/log_capture.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"
#include "support/sample_session.hpp"
#include "events/sample_lines.hpp"

using namespace korvane;
using namespace korvane::events;
namespace fs = std::filesystem;

namespace {

using korvane::testing::kSid;
using korvane::testing::out_line;
using korvane::testing::write_raw;
using korvane::testing::lines_of;


using korvane::testing::TempDir;




unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The real file, opened inside a test's file `F` that knows its layer.
template <class F, class Layer>
Result<std::unique_ptr<logs::LogFile>> open_wrapped(Layer* owner, const fs::path& path) {
  auto real = logs::system_file_layer().open_append(path);
  if (!real) return korvane::fail(real.error());
  auto f = std::make_unique<F>();
  f->owner = owner;
  f->real = std::move(*real);
  return std::unique_ptr<logs::LogFile>(std::move(f));
}

// Counts syncs; can fail writes after a given number of bytes.
struct CountingLayer : logs::FileLayer {
  struct File : logs::LogFile {
    CountingLayer* owner;
    std::unique_ptr<logs::LogFile> real;
    WriteResult write(std::string_view data) override {
      ++owner->writes;
      owner->largest = std::max(owner->largest, data.size());
      if (owner->fail_writes > 0) {
        --owner->fail_writes;
        WriteResult r = real->write(data.substr(0, std::min(owner->partial, data.size())));
        r.error = Error("No space left on device");
        return r;
      }
      return real->write(data);
    }
    Result<void> sync() override {
      ++owner->syncs;
      return real->sync();
    }
  };
  int syncs = 0;
  int writes = 0;
  int fail_writes = 0;
  std::size_t partial = 0;
  std::size_t largest = 0;  // the largest write asked for
  Result<void> create_dirs(const fs::path& dir) override { return logs::system_file_layer().create_dirs(dir); }
  Result<std::unique_ptr<logs::LogFile>> open_append(const fs::path& path) override {
    return open_wrapped<File>(this, path);
  }
};

void run_entries(const fs::path& path, std::vector<logs::LogEntry> entries, logs::FileLayer& layer,
                 logs::LogNotice notice = {}) {
  boost::asio::io_context ioc;
  auto [tx, rx] = async::bounded<logs::LogEntry>(logs::kLogQueueCapacity);
  for (auto& e : entries) ASSERT_EQ(tx.try_send(std::move(e)), async::TrySend::ok);
  { auto drop = std::move(tx); }
  korvane::testing::run_co(ioc, logs::log_writer(path, std::move(rx), layer, std::move(notice)));
}

void run_writer(const fs::path& path, std::vector<SessionEvent> evs, logs::FileLayer& layer,
                logs::LogNotice notice = {}) {
  run_entries(path, std::vector<logs::LogEntry>(evs.begin(), evs.end()), layer, std::move(notice));
}

}  // namespace

TEST(SessionPaths, JoinInOrderAndRefuseUnsafeIds) {
  EXPECT_EQ(*logs::events_path("/base", kSid), fs::path("/base/runtime_sessions/" + kSid + "/events.jsonl"));
  EXPECT_EQ(*logs::meta_path("/base", kSid), fs::path("/base/runtime_sessions/" + kSid + "/meta.json"));
  for (std::string bad : {std::string("../etc"), std::string("a/b"), std::string(""), std::string("..") ,
                          kSid + "/..", std::string("0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8\0", 36)}) {
    EXPECT_FALSE(logs::events_path("/base", bad).has_value()) << bad;
    EXPECT_FALSE(logs::meta_path("/base", bad).has_value()) << bad;
    EXPECT_FALSE(logs::ensure_session_dir("/base", bad).has_value()) << bad;
  }
  // Under the user's configuration directory by default.
  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(*logs::events_path(kSid), home.path() / ".korvane" / "runtime_sessions" / kSid / "events.jsonl");
}

TEST(SessionDir, CreatedPrivateAndFailsWithContext) {
  TempDir t;
  auto dir = logs::ensure_session_dir(t.path(), kSid);
  ASSERT_TRUE(dir.has_value()) << dir.error().chain();
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(t.path() / "runtime_sessions"), 0700u);
  EXPECT_TRUE(logs::ensure_session_dir(t.path(), kSid).has_value());  // existing is fine
  // A regular file where the folder should be.
  write_raw(t.path() / "blocked" / "runtime_sessions", "x");
  auto bad = logs::ensure_session_dir(t.path() / "blocked", kSid);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "creating session dir " + (t.path() / "blocked" / "runtime_sessions" / kSid).string());
}

TEST(ReadEvents, WindowTable) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  write_raw(path, out_line("A").to_text() + "\n" + "{not json\n" + out_line("B").to_text() + "\n" +
                      out_line("C").to_text() + "\n");
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::vector<std::string> want;
    std::size_t warnings;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"A", "B", "C"}, 1},
      {2, std::nullopt, {"B", "C"}, 0},
      {1, 1, {"B"}, 1},
      {0, 0, {}, 0},
      {std::nullopt, 2, {"A", "B"}, 1},
      {10, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    korvane::testing::LogCapture logs;
    auto r = logs::read_events(t.path(), kSid, c.offset, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(lines_of(*r), c.want) << c.offset.value_or(99) << "/" << c.limit.value_or(99);
    EXPECT_EQ(logs.count("log: skipping malformed event line"), c.warnings);
  }
  // A missing log is an empty list.
  auto none = logs::read_events(t.path(), "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ReadEvents, BadBytesEmptyLinesCrlfAndUnfinishedLastLine) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  std::string bad_utf8 = out_line("X").to_text();
  bad_utf8.replace(bad_utf8.find("X"), 1, "\xff\xfe");
  write_raw(path, out_line("A").to_text() + "\r\n" + "\n" + bad_utf8 + "\n" + out_line("B").to_text() + "\n" +
                      out_line("partial").to_text());
  korvane::testing::LogCapture logs;
  auto r = logs::read_events(t.path(), kSid);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(lines_of(*r), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(logs.count("log: skipping malformed event line"), 2u);  // the empty line and the bad bytes
  // Once the writer finishes the line it is read.
  write_raw(path, "\n");
  EXPECT_EQ(lines_of(*logs::read_events(t.path(), kSid, 4)), std::vector<std::string>{"partial"});
}

TEST(ReadEvents, LongFileAcrossReadChunks) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += out_line(std::string(static_cast<std::size_t>(i % 97), 'x') + std::to_string(i)).to_text() + "\n";
  write_raw(path, text);
  auto all = logs::read_events(t.path(), kSid);
  ASSERT_EQ(all->size(), 5000u);
  for (int i = 0; i < 5000; i += 777) EXPECT_TRUE(lines_of(*all)[static_cast<std::size_t>(i)].ends_with(std::to_string(i)));
  auto window = logs::read_events(t.path(), kSid, 4990, 5);
  EXPECT_EQ(window->size(), 5u);
  EXPECT_TRUE(lines_of(*window)[0].ends_with("4990"));
}

TEST(WriteMeta, AtomicPrivateAndNeedsTheFolder) {
  TempDir t;
  Session s;
  s.id = kSid;
  s.runtime_kind = "claude";
  s.prompt = std::string(500, 'p');
  auto missing = logs::write_meta(t.path(), s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "writing " + logs::meta_path(t.path(), kSid)->string());
  EXPECT_FALSE(fs::exists(t.path() / "runtime_sessions" / kSid));

  ASSERT_TRUE(logs::ensure_session_dir(t.path(), kSid).has_value());
  ASSERT_TRUE(logs::write_meta(t.path(), s).has_value());
  s.prompt = "short";
  s.state = SessionState::completed;
  ASSERT_TRUE(logs::write_meta(t.path(), s).has_value());
  auto meta = *logs::meta_path(t.path(), kSid);
  EXPECT_EQ(*fsutil::read_file(meta), s.serialize());
  EXPECT_EQ(mode_of(meta), 0600u);
  // No temporary files left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(meta.parent_path()), fs::directory_iterator()), 1);

  Session bad = s;
  bad.id = "../escape";
  EXPECT_FALSE(logs::write_meta(t.path(), bad).has_value());
}

TEST(LoadPersisted, SkipsWhatCannotBeRead) {
  TempDir t;
  EXPECT_TRUE(logs::load_persisted_sessions(t.path()).empty());  // no folder at all
  Session s;
  s.id = kSid;
  s.runtime_kind = "codex";
  ASSERT_TRUE(logs::ensure_session_dir(t.path(), kSid).has_value());
  ASSERT_TRUE(logs::write_meta(t.path(), s).has_value());
  auto root = logs::sessions_root(t.path());
  write_raw(root / "plain-file", "x");
  fs::create_directories(root / "11111111-2222-4333-8444-555555555555");  // no meta
  write_raw(root / "22222222-2222-4333-8444-555555555555" / "meta.json", "{\"id\": 1");
  korvane::testing::LogCapture logs;
  auto loaded = logs::load_persisted_sessions(t.path());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], s);
  EXPECT_EQ(logs.count("session meta parse failed"), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(LogWriter, LinesSyncsOnlyForEndEventsAndAppends) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  CountingLayer layer;
  std::vector<SessionEvent> evs = {out_line("one"), events::Completed{kSid, 0, "2026-12-15T00:00:01+00:00"},
                                   out_line("two"), events::Failed{kSid, "boom", "2026-12-15T00:00:02+00:00"},
                                   events::Stopped{kSid, "user", "2026-12-15T00:00:03+00:00"}};
  std::string want;
  for (const auto& e : evs) want += e.to_text() + "\n";
  run_writer(path, evs, layer);
  EXPECT_EQ(layer.syncs, 3 + 1);  // three end events, then the close
  EXPECT_EQ(*fsutil::read_file(path), want);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // A second writer for the same id appends.
  run_writer(path, {out_line("three")}, layer);
  EXPECT_EQ(*fsutil::read_file(path), want + out_line("three").to_text() + "\n");
}

TEST(LogWriter, BurstGoesOutInOneWriteUpToEachEndEvent) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  CountingLayer layer;
  std::vector<SessionEvent> evs;
  for (int i = 0; i < 300; ++i) {
    if (i == 120) evs.push_back(events::Completed{kSid, 0, "2026-12-15T00:00:01+00:00"});
    else evs.push_back(out_line("line " + std::to_string(i)));
  }
  std::string want;
  for (const auto& e : evs) want += e.to_text() + "\n";
  run_writer(path, evs, layer);
  EXPECT_EQ(layer.writes, 2);     // up to and with the end event, then the rest
  EXPECT_EQ(layer.syncs, 1 + 1);  // the end event, then the close
  EXPECT_EQ(*fsutil::read_file(path), want);
}

// A run of lines whose records outgrow a chunk goes out in writes of about a
// chunk each, the records whole and in order.
TEST(LogWriter, ARunLargerThanAChunkGoesOutInChunkSizedWrites) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  CountingLayer layer;
  events::LineRun run;
  run.session_id = kSid;
  run.at = "2026-12-15T00:00:00+00:00";
  std::string want;
  for (int i = 0; i < 30000; ++i) {
    const std::string line = i % 7 == 0 ? "tab\t" + std::to_string(i) : "line " + std::to_string(i);
    run.add(line);
    want += SessionEvent(events::Stdout{kSid, line, run.at}).to_text() + "\n";
  }
  ASSERT_GT(want.size(), std::size_t{3} << 20);
  const SessionEvent end = events::Completed{kSid, 0, "2026-12-15T00:00:01+00:00"};
  want += end.to_text() + "\n";
  {
    boost::asio::io_context ioc;
    auto [tx, rx] = async::bounded<logs::LogEntry>(std::size_t{1} << 20);  // room for the run and the end
    ASSERT_EQ(tx.try_send(logs::LogEntry(std::move(run))), async::TrySend::ok);
    ASSERT_EQ(tx.try_send(logs::LogEntry(end)), async::TrySend::ok);
    { auto drop = std::move(tx); }
    korvane::testing::run_co(ioc, logs::log_writer(path, std::move(rx), layer));
  }
  EXPECT_EQ(*fsutil::read_file(path), want);
  EXPECT_GE(layer.writes, 4);
  // (the room is judged before escaping: a few bytes more)
  EXPECT_LE(layer.largest, (std::size_t{1} << 20) + (std::size_t{1} << 18));
}

TEST(LogWriter, FailedWriteInABatchLosesOnlyTheRecordItCut) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  CountingLayer layer;
  layer.fail_writes = 2;
  layer.partial = 10;
  korvane::testing::LogCapture logs;
  run_writer(path, {out_line("a"), out_line("b"), out_line("c"), out_line("d")}, layer);
  // One line for the run of failures, one for what it cost.
  EXPECT_EQ(logs.count("log: write failed"), 1u);
  EXPECT_EQ(logs.count("log: events not written count=2"), 1u);
  auto r = logs::read_events(t.path(), kSid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(lines_of(*r), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(logs.count("log: skipping malformed event line"), 2u);  // the two cut pieces, each on its own line
}

TEST(LogWriter, FailedWriteDoesNotMergeTheNextRecord) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  CountingLayer layer;
  layer.fail_writes = 1;
  layer.partial = 10;
  korvane::testing::LogCapture logs;
  run_writer(path, {out_line("lost"), out_line("kept")}, layer);
  EXPECT_EQ(logs.count("log: write failed"), 1u);
  EXPECT_EQ(logs.count("log: events not written count=1"), 1u);
  auto r = logs::read_events(t.path(), kSid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(lines_of(*r), std::vector<std::string>{"kept"});
}

// A run killed in the middle of a write left the log inside a record: the
// next writer's first record starts on a line of its own.
TEST(LogWriter, ALogCutInsideARecordByAnEarlierRunKeepsTheNextRecordWhole) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  const std::string whole = out_line("before").to_text() + "\n";
  write_raw(path, whole + out_line("cut").to_text().substr(0, 20));
  korvane::testing::LogCapture logs;
  run_writer(path, {out_line("after")}, logs::system_file_layer());
  auto r = logs::read_events(t.path(), kSid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(lines_of(*r), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(logs.count("log: skipping malformed event line"), 1u);
}

// A disk that fills and frees again while a session prints: the writer tells
// the session's stream once when writing fails and once how many events it
// lost, and the app's log the same once each, per run of failures; the
// records written after it are whole.
TEST(LogWriter, ARunOfFailedWritesIsToldOnceWithWhatItCost) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  CountingLayer layer;
  layer.fail_writes = 3;
  korvane::testing::LogCapture logs;
  std::vector<std::string> told;
  run_writer(path, {out_line("a"), out_line("b"), out_line("c"), out_line("d")}, layer,
             [&told](std::string line) { told.push_back(std::move(line)); });
  ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[0],
            "warning: the session log cannot be written (No space left on device); what the session prints is shown "
            "here but not saved");
  EXPECT_EQ(told[1], "warning: 3 events of this session could not be written to its log");
  EXPECT_EQ(logs.count("log: write failed"), 1u);
  EXPECT_EQ(logs.count("log: events not written count=3"), 1u);
  auto r = logs::read_events(t.path(), kSid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(lines_of(*r), std::vector<std::string>{"d"});
}

// Holds every write at a gate until the test opens it, and notes each write
// and sync in the order they come.
struct GatedLayer : logs::FileLayer {
  struct File : logs::LogFile {
    GatedLayer* owner;
    std::unique_ptr<logs::LogFile> real;
    WriteResult write(std::string_view data) override {
      {
        std::unique_lock lock(owner->mu);
        owner->ops.push_back("write " + std::string(data));
        owner->changed.notify_all();
        owner->changed.wait(lock, [this] { return owner->open; });
      }
      return real->write(data);
    }
    Result<void> sync() override {
      {
        std::lock_guard lock(owner->mu);
        owner->ops.push_back("sync");
      }
      return real->sync();
    }
  };
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> ops;
  Result<void> create_dirs(const fs::path& dir) override { return logs::system_file_layer().create_dirs(dir); }
  Result<std::unique_ptr<logs::LogFile>> open_append(const fs::path& path) override {
    return open_wrapped<File>(this, path);
  }
};

// Events that come while a write is held up are made into records meanwhile;
// they reach the file after it, in order, and an end event among them is
// synchronised before anything after it is written.
TEST(LogWriter, RecordsMadeWhileAWriteIsHeldUpFollowItInOrder) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  GatedLayer layer;
  auto [tx, rx] = async::bounded<logs::LogEntry>(logs::kLogQueueCapacity);
  std::vector<SessionEvent> later = {out_line("a"), events::Completed{kSid, 0, "2026-12-15T00:00:01+00:00"},
                                     out_line("b"), out_line("c")};
  std::string want = out_line("first").to_text() + "\n";
  for (const auto& e : later) want += e.to_text() + "\n";
  ASSERT_EQ(tx.try_send(out_line("first")), async::TrySend::ok);
  boost::asio::io_context ioc;
  std::thread runner([&, rx = std::move(rx)]() mutable {
    korvane::testing::run_co(ioc, logs::log_writer(path, std::move(rx), layer));
  });
  bool held = false;
  {
    std::unique_lock lock(layer.mu);
    held = layer.changed.wait_for(lock, std::chrono::seconds(60), [&] { return !layer.ops.empty(); });
  }
  EXPECT_TRUE(held) << "the first write never came";
  for (auto& e : later) EXPECT_EQ(tx.try_send(std::move(e)), async::TrySend::ok);
  { auto drop = std::move(tx); }
  {
    std::lock_guard lock(layer.mu);
    layer.open = true;
  }
  layer.changed.notify_all();
  runner.join();
  EXPECT_EQ(*fsutil::read_file(path), want);
  std::string written;
  std::size_t completed_write = 0, first_sync = 0, b_write = 0;
  for (std::size_t i = 0; i < layer.ops.size(); ++i) {
    const std::string& op = layer.ops[i];
    if (op == "sync") {
      if (first_sync == 0) first_sync = i;
      continue;
    }
    written += op.substr(6);
    if (op.find("\"completed\"") != std::string::npos) completed_write = i;
    if (op.find("\"line\":\"b\"") != std::string::npos) b_write = i;
  }
  EXPECT_EQ(written, want);
  EXPECT_EQ(layer.ops.front(), "write " + out_line("first").to_text() + "\n");
  EXPECT_LT(completed_write, first_sync);
  EXPECT_LT(first_sync, b_write);
  EXPECT_EQ(layer.ops.back(), "sync");  // the close
}

TEST(LogWriter, UnmakeableFolderEndsAtOnce) {
  TempDir t;
  write_raw(t.path() / "runtime_sessions", "not a folder");
  auto path = *logs::events_path(t.path(), kSid);
  korvane::testing::LogCapture logs;
  boost::asio::io_context ioc;
  auto [tx, rx] = async::bounded<logs::LogEntry>(4);
  korvane::testing::run_co(ioc, logs::log_writer(path, std::move(rx), logs::system_file_layer()));
  EXPECT_EQ(logs.count("log: mkdir failed"), 1u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(tx.try_send(out_line("x")), async::TrySend::closed);  // the queue is closed for senders
}

namespace {

// Notes every write with the source offset on record when it was asked for;
// can fail the first write.
struct OffsetWatchingLayer : logs::FileLayer {
  struct File : logs::LogFile {
    OffsetWatchingLayer* owner;
    std::unique_ptr<logs::LogFile> real;
    WriteResult write(std::string_view data) override {
      owner->writes.emplace_back(std::string(data), logs::read_source_offset(owner->log));
      if (owner->fail_first) {
        owner->fail_first = false;
        return WriteResult{0, Error("No space left on device")};
      }
      return real->write(data);
    }
    Result<void> sync() override { return real->sync(); }
  };
  fs::path log;
  bool fail_first = false;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> writes;
  Result<void> create_dirs(const fs::path& dir) override { return logs::system_file_layer().create_dirs(dir); }
  Result<std::unique_ptr<logs::LogFile>> open_append(const fs::path& path) override {
    return open_wrapped<File>(this, path);
  }
};

}  // namespace

// A source mark is on record once the lines queued before it are in the log,
// and before the lines queued after it are written; only the last of a
// batch is written, in place.
TEST(LogWriter, RecordsASourceMarkBetweenTheLinesBeforeAndAfterIt) {
  TempDir t;
  auto path = *logs::events_path(t.path(), kSid);
  OffsetWatchingLayer layer;
  layer.log = path;
  auto text = [](std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) out += out_line(l).to_text() + "\n";
    return out;
  };
  using Write = std::pair<std::string, std::optional<std::uint64_t>>;
  std::vector<logs::LogEntry> first;
  first.emplace_back(out_line("a"));
  first.emplace_back(logs::SourceMark{123456789});
  first.emplace_back(out_line("b"));
  run_entries(path, std::move(first), layer);
  EXPECT_EQ(layer.writes, (std::vector<Write>{{text({"a"}), std::nullopt}, {text({"b"}), 123456789}}));

  // A later writer of the same log: the last mark of a batch counts, and a
  // shorter number replaces a longer one whole.
  layer.writes.clear();
  std::vector<logs::LogEntry> second;
  second.emplace_back(out_line("c"));
  second.emplace_back(logs::SourceMark{5});
  second.emplace_back(logs::SourceMark{10});
  second.emplace_back(out_line("d"));
  run_entries(path, std::move(second), layer);
  EXPECT_EQ(layer.writes, (std::vector<Write>{{text({"c"}), 123456789}, {text({"d"}), 10}}));
  EXPECT_EQ(*fsutil::read_file(path), text({"a", "b", "c", "d"}));
  EXPECT_EQ(logs::read_source_offset(path), 10u);
  EXPECT_EQ(mode_of(path.parent_path() / std::string(logs::kSourceOffsetFile)), 0600u);

  // A mark whose lines did not reach the file is not recorded.
  layer.writes.clear();
  layer.fail_first = true;
  korvane::testing::LogCapture captured;
  std::vector<logs::LogEntry> cut;
  cut.emplace_back(out_line("lost"));
  cut.emplace_back(logs::SourceMark{99});
  cut.emplace_back(out_line("e"));
  run_entries(path, std::move(cut), layer);
  EXPECT_EQ(logs::read_source_offset(path), 10u);
  EXPECT_EQ(captured.count("log: write failed"), 1u);

  logs::remove_source_offset(path);
  EXPECT_EQ(logs::read_source_offset(path), std::nullopt);
}
