// The report outbox against the test backend: what each answer does to a
// report, the growing gaps, a lost sign-in and a changed server, the files
// that outlive the app, and reports given once per task.
#include "backend/report_outbox.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/api_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::ApiHarness;
using korvane::testing::eventually;
using korvane::testing::HttpRequest;
using korvane::testing::HttpResponse;
using korvane::testing::HttpServer;
using Clock = std::chrono::steady_clock;

const TaskReport kDone{"completed", "ok", 0};

class ReportOutboxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pool.stop();
    pool.join();
  }
  std::shared_ptr<ReportOutbox> make(OutboxLimits limits = {20ms, 160ms}, bool on_disk = true) {
    std::optional<fs::path> where;
    if (on_disk) where = folder;
    return ReportOutbox::create(pool.get_executor(), task_sink(harness.api), where,
                                [this] { return harness.api->base_url(); }, limits);
  }
  SendOutcome submit(const std::shared_ptr<ReportOutbox>& box, const std::string& id, TaskReport report = kDone,
                     ReportKind kind = ReportKind::outcome) {
    return boost::asio::co_spawn(pool, box->submit(id, report, kind), boost::asio::use_future).get();
  }
  // The test backend answers each task's reports from its own list, the
  // last answer repeated; every arrival is noted with its time.
  void answer(const std::string& id, std::vector<int> statuses) {
    backend.route("POST", "/api/tasks/" + id + "/report", [this, id, statuses](const HttpRequest& r) {
      std::lock_guard lock(mu);
      auto& seen = arrivals[id];
      seen.push_back({Clock::now(), r.body});
      const int status = statuses[std::min(seen.size(), statuses.size()) - 1];
      return HttpResponse{status, status == 204 ? "" : "{}"};
    });
  }
  std::size_t arrived(const std::string& id) {
    std::lock_guard lock(mu);
    return arrivals[id].size();
  }
  std::vector<Clock::duration> gaps(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<Clock::duration> out;
    const auto& seen = arrivals[id];
    for (std::size_t i = 1; i < seen.size(); ++i) out.push_back(seen[i].first - seen[i - 1].first);
    return out;
  }

  korvane::testing::TempDir home;
  fs::path folder = home.path() / "report-outbox";
  HttpServer backend;
  ApiHarness harness{backend.url(), std::string("tok")};
  boost::asio::thread_pool pool{2};
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<Clock::time_point, std::string>>> arrivals;
};

// Each answer to a report's first attempt: taken, refused for good (not
// sent again), or kept and sent again until the backend takes it.
TEST_F(ReportOutboxTest, EachAnswerDeliversRefusesOrKeepsTheReport) {
  struct Case {
    std::string id;
    std::vector<int> answers;
    Delivery first;
    std::size_t attempts;  // until the report is settled
  };
  const std::vector<Case> cases = {
      {"ok-200", {200}, Delivery::delivered, 1},   {"ok-204", {204}, Delivery::delivered, 1},
      {"gone-404", {404}, Delivery::refused, 1},   {"gone-410", {410}, Delivery::refused, 1},
      {"bad-422", {422}, Delivery::refused, 1},    {"busy-500", {500, 500, 200}, Delivery::kept, 3},
      {"busy-503", {503, 200}, Delivery::kept, 2}, {"slow-408", {408, 200}, Delivery::kept, 2},
      {"many-429", {429, 200}, Delivery::kept, 2},
  };
  auto box = make();
  for (const auto& c : cases) answer(c.id, c.answers);
  for (const auto& c : cases) {
    auto sent = submit(box, c.id);
    EXPECT_EQ(sent.delivery, c.first) << c.id;
    EXPECT_EQ(sent.error.has_value(), c.first != Delivery::delivered) << c.id;
  }
  ASSERT_TRUE(eventually([&] { return box->kept() == 0; }));
  for (const auto& c : cases) {
    EXPECT_EQ(arrived(c.id), c.attempts) << c.id;
    EXPECT_FALSE(fs::exists(folder / (c.id + ".json"))) << c.id;
    EXPECT_TRUE(box->settled(c.id)) << c.id;
  }
  // No answer at all (nothing listens): kept as well.
  ApiHarness nowhere("http://127.0.0.1:" + std::to_string(korvane::testing::closed_port()), std::string("tok"));
  auto lost = ReportOutbox::create(pool.get_executor(), task_sink(nowhere.api), std::nullopt, {}, {1h, 1h});
  EXPECT_EQ(boost::asio::co_spawn(pool, lost->submit("t-x", kDone), boost::asio::use_future).get().delivery,
            Delivery::kept);
  EXPECT_EQ(lost->kept(), 1u);
}

// A busy backend gets the report again after gaps that double up to the
// longest one.
TEST_F(ReportOutboxTest, TheGapsGrowUpToTheLongest) {
  answer("t-1", {500, 500, 500, 500, 500, 500, 200});
  auto box = make({20ms, 80ms});
  EXPECT_EQ(submit(box, "t-1").delivery, Delivery::kept);
  ASSERT_TRUE(eventually([&] { return arrived("t-1") == 7; }));
  auto between = gaps("t-1");
  const std::vector<std::chrono::milliseconds> least = {20ms, 40ms, 80ms, 80ms, 80ms, 80ms};
  ASSERT_EQ(between.size(), least.size());
  for (std::size_t i = 0; i < least.size(); ++i) EXPECT_GE(between[i], least[i]) << "gap " << i;
  ASSERT_TRUE(eventually([&] { return box->kept() == 0; }));
}

// Signed out, a report waits for the next sign-in rather than its gap; a
// report made for another server waits until that server is configured
// again, and never goes to the other one.
TEST_F(ReportOutboxTest, ALostSignInAndAnotherServerKeepTheReportUntilTheyAreBack) {
  answer("busy", {500, 500, 500, 200});
  answer("mine", {401, 200});
  auto box = make({10ms, 1h});
  EXPECT_EQ(submit(box, "mine").delivery, Delivery::kept);
  EXPECT_EQ(submit(box, "busy").delivery, Delivery::kept);
  ASSERT_TRUE(eventually([&] { return arrived("busy") == 4; }));
  EXPECT_EQ(arrived("mine"), 1u) << "a report refused for the sign-in waits for the next one";
  box->wake();
  ASSERT_TRUE(eventually([&] { return arrived("mine") == 2 && box->kept() == 0; }));

  // Signed out: nothing is sent, and the sign-in sends it.
  harness.set_token(std::nullopt);
  answer("later", {200});
  EXPECT_EQ(submit(box, "later").delivery, Delivery::kept);
  EXPECT_EQ(arrived("later"), 0u);
  harness.set_token(std::string("tok-2"));
  box->wake();
  ASSERT_TRUE(eventually([&] { return arrived("later") == 1 && box->kept() == 0; }));

  // A report kept while the server changes waits for its own server.
  korvane::testing::LogCapture logs;
  HttpServer other;
  answer("moved", {500});
  EXPECT_EQ(submit(box, "moved").delivery, Delivery::kept);
  const std::string home_server = backend.url();
  harness.configure([&](AppConfig& c) { c.server_url = other.url(); });
  ASSERT_TRUE(eventually([&] { return logs.contains("not the one the task came from"); }))
      << "an attempt while the other server is configured";
  box->wake();
  ASSERT_TRUE(eventually([&] { return logs.count("not the one the task came from") >= 2; }));
  EXPECT_EQ(box->kept(), 1u);
  EXPECT_TRUE(other.requests().empty()) << "a report never goes to a server that did not hand out the task";
  answer("moved", {200});
  harness.configure([&](AppConfig& c) { c.server_url = home_server; });
  box->wake();
  ASSERT_TRUE(eventually([&] { return box->kept() == 0; }));
  EXPECT_TRUE(other.requests().empty());
}

// A kept report is a private file that outlives the app: the next app run's
// outbox sends it (and knows the task was reported); a file that does not
// read is moved aside, never sent.
TEST_F(ReportOutboxTest, KeptReportsOutliveTheAppAndGoOutAfterARestart) {
  answer("t-1", {500});
  answer("t-2", {503});
  {
    auto box = make({1h, 1h});
    EXPECT_EQ(submit(box, "t-1", TaskReport{"failed", "token=tok-secret died", 3}).delivery, Delivery::kept);
    EXPECT_EQ(submit(box, "t-2", TaskReport{"cancelled", "user", std::nullopt}, ReportKind::refusal).delivery,
              Delivery::kept);
  }
  struct stat st {};
  ASSERT_EQ(::stat((folder / "t-1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(korvane::testing::read_text(folder / "t-1.json").find("tok-secret"), std::string::npos)
      << "a kept summary is redacted";
  korvane::testing::write_file(folder / "t-3.json", "{not json");
  korvane::testing::write_file(folder / "t-4.json.tmp-0123456789ab", "partial");

  answer("t-1", {200});
  answer("t-2", {200});
  korvane::testing::LogCapture logs;
  auto again = make();
  EXPECT_TRUE(again->settled("t-1")) << "known as reported before anything is sent";
  boost::asio::co_spawn(pool, again->load(), boost::asio::use_future).get();
  ASSERT_TRUE(eventually([&] { return again->kept() == 0; }));
  EXPECT_EQ(arrived("t-1"), 2u);
  EXPECT_EQ(arrived("t-2"), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(arrivals["t-1"].back().second, R"({"status":"failed","result_summary":"token=<redacted> died","exit_code":3})");
  }
  EXPECT_FALSE(fs::exists(folder / "t-1.json"));
  EXPECT_FALSE(fs::exists(folder / "t-3.json"));
  EXPECT_TRUE(logs.contains("task_bridge: a kept final report does not read; moved aside"));
  bool moved = false;
  for (const auto& e : fs::directory_iterator(folder)) moved |= e.path().filename().string().starts_with("t-3.json.corrupt-");
  EXPECT_TRUE(moved);
  EXPECT_TRUE(fs::exists(folder / "t-4.json.tmp-0123456789ab")) << "a temporary file is no report";
}

// A task is reported once per app run; a refusal of a task that never
// started does not stand in the way of its later outcome.
TEST_F(ReportOutboxTest, ATaskIsReportedOnce) {
  answer("t-1", {200});
  answer("t-2", {200});
  auto box = make();
  ASSERT_TRUE(box->reserve("t-1", ReportKind::outcome));
  EXPECT_FALSE(box->reserve("t-1", ReportKind::outcome)) << "a report under way";
  EXPECT_TRUE(box->settled("t-1"));
  auto sent = boost::asio::co_spawn(pool, box->send("t-1", kDone), boost::asio::use_future).get();
  EXPECT_EQ(sent.delivery, Delivery::delivered);
  EXPECT_EQ(submit(box, "t-1").delivery, Delivery::duplicate);
  EXPECT_EQ(submit(box, "t-1", kDone, ReportKind::refusal).delivery, Delivery::duplicate);
  EXPECT_EQ(arrived("t-1"), 1u);

  EXPECT_EQ(submit(box, "t-2", TaskReport{"failed", "device slot limit reached", std::nullopt}, ReportKind::refusal)
                .delivery,
            Delivery::delivered);
  EXPECT_TRUE(box->reported("t-2"));
  EXPECT_FALSE(box->settled("t-2")) << "offered again, the task is a new dispatch";
  EXPECT_EQ(submit(box, "t-2").delivery, Delivery::delivered);
  EXPECT_EQ(submit(box, "t-2").delivery, Delivery::duplicate);
  EXPECT_EQ(arrived("t-2"), 2u);
}

}  // namespace
}  // namespace korvane::backend
