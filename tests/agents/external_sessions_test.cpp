#include "base/process.hpp"
#include "agents/external_sessions.hpp"
#include "support/number_cases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zstd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace es = korvane::agents::external_sessions;
namespace fs = std::filesystem;
using korvane::json::Value;
using korvane::events::TurnInputItem;

using korvane::testing::write_file;

namespace {

using korvane::testing::TempDir;

void set_mtime(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

}  // namespace

TEST(ExternalSessions, NormalizeAndMatchCwd) {
  EXPECT_EQ(es::normalize_cwd("  /a/b/  "), "/a/b");
  EXPECT_EQ(es::normalize_cwd("C:\\work\\x\\"), "C:/work/x");
  EXPECT_EQ(es::normalize_cwd("///"), "/");
  EXPECT_EQ(es::normalize_cwd("   "), "");
  EXPECT_EQ(es::normalize_cwd("/a/./../b"), "/a/./../b");

  struct Case {
    const char* candidate;
    const char* wanted;
    bool match;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b/", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"", "/a", false},        {"/a", "", false},       {"/", "/", true},        {"/a", "/", false},
      {" /a/b ", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(es::cwd_matches(c.candidate, c.wanted), c.match) << c.candidate << " in " << c.wanted;
}

TEST(ExternalSessions, ParseJsonLineIsStrict) {
  auto v = es::parse_json_line(R"({"a":[1,-2,3.5,"x\u00e9\ud83d\ude00\n",true,null,{}],"b":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"][0], 1);
  EXPECT_EQ((*v)["a"][1], -2);
  EXPECT_EQ((*v)["a"][2], 3.5);
  EXPECT_EQ((*v)["a"][3], "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ((*v)["b"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(*es::parse_json_line(R"({"k":1,"k":2})"), Value::parse(R"({"k":2})"));
  for (const char* bad : {"not json", "{\"a\":1} x", "{\"a\":1,}", "[01]", "\"\t\"", "\"\\x\"", "{'a':1}",
                          "\"\xff\"", "\"\xc0\xaf\"", "\"\\ud800\"", "[1", "", "1e999"}) {
    EXPECT_FALSE(es::parse_json_line(bad)) << bad;
  }
  EXPECT_FALSE(es::parse_json_line("\"\\ud800\\u00\"", es::LoneSurrogates::replace));
  // A tool that cut its text inside a character pair leaves a lone
  // surrogate escape: read on request, the lone half as U+FFFD.
  const std::string fffd = "\xef\xbf\xbd";
  struct Lone {
    const char* line;
    std::string text;
  } lone[] = {
      {R"("a\ud83d")", "a" + fffd},
      {R"("\ude00b")", fffd + "b"},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\n")", fffd + "\n"},
  };
  for (const auto& c : lone) {
    EXPECT_FALSE(es::parse_json_line(c.line)) << c.line;
    auto parsed = es::parse_json_line(c.line, es::LoneSurrogates::replace);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(*parsed, c.text) << c.line;
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(es::parse_json_line(deep));
  std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(es::parse_json_line(ok_depth));
  // Long strings cross the 16-byte scanning blocks at every offset.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string s(n, 'x');
    auto parsed = es::parse_json_line("\"" + s + "\\\"" + s + "\xc3\xa9\"");
    ASSERT_TRUE(parsed) << n;
    EXPECT_EQ(*parsed, s + "\"" + s + "\xc3\xa9");
  }
}

TEST(ExternalSessions, NumbersReadLikeTheStrictParser) {
  // Both readers follow one number rule: overflow refused, underflow zero.
  for (const auto& c : korvane::test::edge_number_cases()) {
    const std::string line = R"({"n":)" + c.text + "}";
    auto line_value = es::parse_json_line(line);
    auto strict = korvane::json::parse(line);
    ASSERT_EQ(line_value.has_value(), strict.has_value()) << c.text.substr(0, 40);
    ASSERT_EQ(line_value.has_value(), c.value.has_value()) << c.text.substr(0, 40);
    if (!c.value) continue;
    EXPECT_EQ(*line_value, korvane::json::to_tree(*strict)) << c.text.substr(0, 40);
    EXPECT_EQ((*line_value)["n"].get<double>(), *c.value) << c.text.substr(0, 40);
    EXPECT_EQ(std::signbit((*line_value)["n"].get<double>()), c.negative) << c.text.substr(0, 40);
  }
  // A row with an underflowing number is read, not skipped.
  TempDir dir;
  write_file(dir.path() / "rows.jsonl", "{\"a\":1e-400}\n{\"b\":2e-324}\n{\"c\":1e400}\n");
  auto rows = es::iter_json_lines(dir.path() / "rows.jsonl");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<Value>{Value::parse(R"({"a":0.0})"), Value::parse(R"({"b":0.0})")}));
}

TEST(ExternalSessions, IterJsonLinesSkipsBadLinesNotTheFile) {
  TempDir t;
  fs::path f = t.path() / "a.jsonl";
  write_file(f, "{\"a\":1}\r\n\n  not json\n\"\xff\xfe\"\n{\"c\":3} trailing\n   \n{\"b\":2}");
  auto rows = es::iter_json_lines(f);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], Value::parse(R"({"a":1})"));
  EXPECT_EQ((*rows)[1], Value::parse(R"({"b":2})"));

  // Lines longer than the read buffer are joined across reads.
  std::string big(3 * 1024 * 1024 + 7, 'y');
  write_file(f, "{\"s\":\"" + big + "\"}\n{\"n\":1}\n");
  rows = es::iter_json_lines(f);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["s"].get<std::string>().size(), big.size());

  // Many lines of varied length: some straddle the read buffer's edges; the
  // last one (long, without a line feed) too.
  std::string many;
  std::size_t count = 0;
  while (many.size() < 2600000) {
    many += "{\"i\":" + std::to_string(count) + ",\"p\":\"" + std::string(count % 97, 'z') + "\"}\r\n";
    ++count;
  }
  many += "{\"i\":" + std::to_string(count++) + ",\"p\":\"" + std::string(1500000, 'q') + "\"}";
  write_file(f, many);
  rows = es::iter_json_lines(f);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), count);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ((*rows)[i]["i"], i);
  EXPECT_EQ(rows->back()["p"].get<std::string>().size(), 1500000u);

  auto missing = es::iter_json_lines(t.path() / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + (t.path() / "none.jsonl").string());
  auto dir = es::iter_json_lines(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.path().string());
}

TEST(ExternalSessions, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
  // A FIFO without a writer would block the open, a link to /dev/zero would
  // never end: both fail as unreadable files, like a folder does.
  TempDir t;
  ASSERT_EQ(::mkfifo((t.path() / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", t.path() / "zero.jsonl");
  for (const char* name : {"fifo.jsonl", "zero.jsonl"}) {
    const fs::path p = t.path() / name;
    auto rows = es::iter_json_lines(p);
    ASSERT_FALSE(rows) << name;
    EXPECT_EQ(rows.error().chain(), "read " + p.string() + ": not a regular file");
    auto first = es::read_first_json_line(p);
    ASSERT_FALSE(first) << name;
    EXPECT_EQ(first.error().message(), "read " + p.string());
  }
  // A link to a regular file is read as that file.
  write_file(t.path() / "real.jsonl", "{\"a\":1}\n");
  fs::create_symlink(t.path() / "real.jsonl", t.path() / "link.jsonl");
  auto linked = es::iter_json_lines(t.path() / "link.jsonl");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->size(), 1u);
}

TEST(ExternalSessions, ReadFirstJsonLine) {
  TempDir t;
  fs::path f = t.path() / "f.jsonl";
  write_file(f, "\n  \n{\"x\":1}\nnot json\n");
  auto first = es::read_first_json_line(f);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, Value::parse(R"({"x":1})"));

  write_file(f, "\n \n\t\n");
  first = es::read_first_json_line(f);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());

  write_file(f, "oops\n{\"x\":1}\n");
  first = es::read_first_json_line(f);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "parse first json line of " + f.string());
  EXPECT_FALSE(es::read_first_json_line(t.path() / "missing"));
}

namespace {

std::string zstd_compress(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace

TEST(ExternalSessions, CompressedLogsAreReadAsAStream) {
  TempDir t;
  const fs::path f = t.path() / "rollout.jsonl.zst";
  // Lines longer than the decoder's buffers, a carriage return, a bad line,
  // a last line without a line feed; two frames one after the other.
  const std::string big(300 * 1024, 'x');
  const std::string first = "\n{\"a\":1}\r\nnot json\n{\"s\":\"" + big + "\"}\n";
  const std::string second = "{\"b\":2}\n{\"c\":3}";
  write_file(f, zstd_compress(first) + zstd_compress(second));
  auto rows = es::iter_json_lines(f);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0], Value::parse(R"({"a":1})"));
  EXPECT_EQ((*rows)[1]["s"].get<std::string>().size(), big.size());
  EXPECT_EQ((*rows)[3], Value::parse(R"({"c":3})"));
  auto head = es::read_first_json_line(f);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, Value::parse(R"({"a":1})"));

  // A frame cut short (still being written): the whole lines before the cut.
  const std::string cut = zstd_compress("{\"b\":2}\n{\"c\":\"" + big + "\"}\n");
  write_file(f, zstd_compress("{\"a\":1}\n") + cut.substr(0, cut.size() / 2));
  rows = es::iter_json_lines(f);
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(*rows, (std::vector<Value>{Value::parse(R"({"a":1})")}));

  // The magic followed by garbage is no log: a read error with the path.
  write_file(f, std::string("\x28\xb5\x2f\xfd") + std::string(64, '\x7f'));
  rows = es::iter_json_lines(f);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "read " + f.string());
}

TEST(ExternalSessions, ListFilesWithSuffix) {
  TempDir t;
  EXPECT_TRUE(es::list_files_with_suffix(t.path() / "missing", ".jsonl")->empty());
  write_file(t.path() / "plain", "x");
  auto not_dir = es::list_files_with_suffix(t.path() / "plain", ".jsonl");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "read_dir " + (t.path() / "plain").string());

  fs::path d = t.path() / "d";
  write_file(d / "old.jsonl", "");
  write_file(d / "new.jsonl", "");
  write_file(d / "mid.jsonl", "");
  write_file(d / "other.JSONL", "");
  write_file(d / "sub" / "deep.jsonl", "");
  write_file(t.path() / "target.jsonl", "");
  fs::create_symlink(t.path() / "target.jsonl", d / "link.jsonl");
  fs::create_directory(d / "dir.jsonl");
  set_mtime(d / "old.jsonl", 300);
  set_mtime(d / "mid.jsonl", 200);
  set_mtime(d / "new.jsonl", 10);
  set_mtime(t.path() / "target.jsonl", 100);
  auto files = es::list_files_with_suffix(d, ".jsonl");
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (auto& f : *files) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"new.jsonl", "link.jsonl", "mid.jsonl", "old.jsonl"}));
}

TEST(ExternalSessions, WalkFilesWithSuffix) {
  TempDir t;
  EXPECT_TRUE(es::walk_files_with_suffix(t.path() / "missing", ".json").empty());
  fs::path r = t.path() / "root";
  write_file(r / "a.json", "");
  write_file(r / "x" / "y" / "z" / "b.json", "");
  write_file(r / "x" / "c.json", "");
  write_file(r / "x" / "c.txt", "");
  write_file(t.path() / "outside" / "o.json", "");
  fs::create_symlink(t.path() / "outside", r / "linkdir");
  fs::create_symlink(t.path() / "outside" / "o.json", r / "link.json");
  set_mtime(r / "a.json", 300);
  set_mtime(r / "x" / "y" / "z" / "b.json", 10);
  set_mtime(r / "x" / "c.json", 200);
  std::vector<std::string> names;
  for (auto& f : es::walk_files_with_suffix(r, ".json")) names.push_back(f.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"b.json", "c.json", "a.json"}));
}

TEST(ExternalSessions, ClaudeProjectPathEncoding) {
  EXPECT_EQ(es::claude_encode_project_path("/Users/me/my_app.beta"), "-Users-me-my-app-beta");
  EXPECT_EQ(es::claude_encode_project_path(""), "");
  EXPECT_EQ(es::claude_encode_project_path("/home/j\xc3\xb6rg/a b"), "-home-j-rg-a-b");
  EXPECT_EQ(es::claude_encode_project_path("C:\\x\\\xf0\x9f\x98\x80"), "C--x--");
  EXPECT_EQ(es::claude_encode_project_path("/bad\xff"), "-bad-");
}

TEST(ExternalSessions, FlattenTurnInput) {
  using T = korvane::events::TurnInputItem;
  auto two = es::flatten_turn_input({T::InputText{"hi"}, T::InputImage{"u"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "hi\n[image: u]");
  EXPECT_EQ(*es::flatten_turn_input({T::InputImage{"u"}}), "[image: u]");
  EXPECT_EQ(*es::flatten_turn_input({T::InputText{" a "}}), " a ");
  for (auto input : {std::vector<T>{}, std::vector<T>{T::InputText{"  \n "}}, std::vector<T>{T::InputText{""}, T::InputText{""}}}) {
    auto r = es::flatten_turn_input(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "empty turn input");
  }
}

TEST(ExternalSessions, RedactSecrets) {
  std::string r = es::redact_secrets("auth failed: key sk-ant-api03-abcdefghijklmnop, Authorization: Bearer abc.def.ghijkl API_KEY=hunter2hunter2");
  EXPECT_EQ(r.find("abcdefghijklmnop"), std::string::npos) << r;
  EXPECT_EQ(r.find("abc.def.ghijkl"), std::string::npos) << r;
  EXPECT_EQ(r.find("hunter2"), std::string::npos) << r;
  EXPECT_NE(r.find("auth failed"), std::string::npos);
  EXPECT_EQ(es::redact_secrets("plain message: no such session"), "plain message: no such session");
}

class Oneshot : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = es::oneshot_limits();
    saved_process_ = korvane::process::limits();
  }
  void TearDown() override {
    es::oneshot_limits() = saved_;
    korvane::process::limits() = saved_process_;
  }

  fs::path script(std::string_view name, std::string_view body) {
    fs::path p = dir_.path() / name;
    write_file(p, "#!/bin/sh\n" + std::string(body));
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  TempDir dir_;
  es::OneshotLimits saved_;
  korvane::process::Limits saved_process_;
};

TEST_F(Oneshot, SuccessRunsInCwdWithArgsAndNullStdin) {
  fs::path rec = dir_.path() / "rec";
  fs::path prog = script("ok", "pwd > \"" + rec.string() + "\"; printf '%s\\n' \"$@\" >> \"" + rec.string() +
                                   "\"; cat >> \"" + rec.string() + "\"; echo out; echo err >&2\n");
  fs::create_directory(dir_.path() / "ws");
  auto r = es::spawn_cli_oneshot(prog.string(), {"a b", "--", "-c"}, "x.send_turn", dir_.path() / "ws");
  ASSERT_TRUE(r) << r.error().chain();
  std::ifstream in(rec);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, (dir_.path() / "ws").string() + "\na b\n--\n-c\n");
}

TEST_F(Oneshot, Failures) {
  auto missing = es::spawn_cli_oneshot("korvane-no-such-program-xyz", {}, "claude.send_turn", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "claude.send_turn: spawn `korvane-no-such-program-xyz`: No such file or directory (os error 2)");

  fs::path prog = script("fail", "echo '  first' >&2; echo 'token=supersecretvalue  ' >&2; exit 2\n");
  auto exited = es::spawn_cli_oneshot(prog.string(), {}, "claude.send_turn", std::nullopt);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message(),
            "claude.send_turn: `" + prog.string() + "` exited 2: first\ntoken=[REDACTED]");

  fs::path sig = script("sig", "kill -9 $$\n");
  auto killed = es::spawn_cli_oneshot(sig.string(), {}, "l", std::nullopt);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "l: `" + sig.string() + "` exited -1: ");

  // Only the tail of a large stderr is kept.
  es::oneshot_limits().stderr_tail = 100;
  fs::path noisy = script("noisy", "i=0; while [ $i -lt 2000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 3\n");
  auto tail = es::spawn_cli_oneshot(noisy.string(), {}, "l", std::nullopt);
  ASSERT_FALSE(tail);
  EXPECT_LT(tail.error().message().size(), 200u);
  EXPECT_NE(tail.error().message().find("line 1999"), std::string::npos);

  auto bad_cwd = es::spawn_cli_oneshot("/bin/true", {}, "l", dir_.path() / "nope");
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().message().rfind("l: spawn `/bin/true`: ", 0), 0u);
}

namespace {
// Running, not a zombie waiting for a reaper that may be slow in containers.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}
}  // namespace

TEST_F(Oneshot, TimeoutKillsTheWholeGroup) {
  es::oneshot_limits().timeout = std::chrono::seconds(1);
  korvane::process::limits().term_wait = std::chrono::milliseconds(300);
  fs::path pids = dir_.path() / "pids";
  // The parent ignores SIGTERM and its worker outlives it unless killed.
  fs::path prog = script("slow", "trap '' TERM\n(trap '' TERM; sleep 30) & echo $! > \"" + (pids.string() + ".child") +
                                     "\"\necho $$ > \"" + pids.string() + "\"\nsleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto r = es::spawn_cli_oneshot(prog.string(), {}, "claude.send_turn", std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude.send_turn: `" + prog.string() + "` did not finish within 1s");
  EXPECT_LT(took, std::chrono::seconds(5));
  pid_t parent = read_pid(pids), child = read_pid(pids.string() + ".child");
  ASSERT_GT(parent, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(alive(parent));
  // The worker was a grandchild: init reaps it shortly after SIGKILL.
  for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(child));
}

TEST_F(Oneshot, StopRequestAbandonsTheRun) {
  fs::path prog = script("wait", "sleep 30\n");
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto r = es::spawn_cli_oneshot(prog.string(), {}, "l", std::nullopt, stop.get_token());
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "l: `" + prog.string() + "` was abandoned");
}
