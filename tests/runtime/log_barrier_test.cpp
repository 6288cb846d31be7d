// The log flush barrier: a marker through the log queue, acknowledged once
// everything before it is in events.jsonl, and never written itself.
#include "runtime/log_barrier.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "events/logs.hpp"
#include "support/run_co.hpp"
#include "support/temp_dir.hpp"

using namespace korvane;
using boost::asio::awaitable;
using events::SessionEvent;

namespace {

constexpr const char* kSid = "0b6f4c2e-8d1a-4c6b-9a57-3f2e1d0c9b8a";

SessionEvent line(std::string text) { return events::Stdout{kSid, std::move(text), "2026-12-16T00:00:00Z"}; }

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(LogBarrierTest, MarkersAmongOtherRecordsOfOneWriteAreAcknowledgedAndLeftOut) {
  korvane::testing::TempDir dir;
  const auto path = dir.path() / "events.jsonl";
  runtime::LogBarrier barrier(path);
  boost::asio::io_context ioc;
  auto [log_tx, log_rx] = async::bounded<events::logs::LogEntry>(events::logs::kLogQueueCapacity);
  // Everything is queued before the writer starts, so the records and both
  // markers go out in one write.
  ASSERT_EQ(log_tx.try_send(line("one")), async::TrySend::ok);
  bool first = false, second = false;
  auto flush = [](runtime::LogBarrier& b, events::logs::LogSender& tx, bool& acked) -> awaitable<void> {
    acked = co_await b.flush(tx, std::chrono::seconds(60));
  };
  boost::asio::co_spawn(ioc, flush(barrier, log_tx, first), boost::asio::detached);
  ioc.poll();  // the first marker is queued
  // A line that names the marker's id, or mimics its record, is a line.
  const std::string mimic = "two korvane-log-barrier {\"type\":\"stdout\",\"session_id\":\"korvane-log-barrier\"";
  ASSERT_EQ(log_tx.try_send(line(mimic)), async::TrySend::ok);
  boost::asio::co_spawn(ioc, flush(barrier, log_tx, second), boost::asio::detached);
  ioc.poll();
  ASSERT_EQ(log_tx.try_send(line("three")), async::TrySend::ok);
  { auto drop = std::move(log_tx); }
  events::logs::spawn_log_writer(ioc.get_executor(), path, std::move(log_rx), runtime::LogBarrier::file_layer());
  ioc.restart();
  ioc.run();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(SessionEvent::deserialize(lines[0]).value(), line("one"));
  EXPECT_EQ(SessionEvent::deserialize(lines[1]).value(), line(mimic));
  EXPECT_EQ(SessionEvent::deserialize(lines[2]).value(), line("three"));
}
