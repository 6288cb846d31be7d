// The adapter interface: default encoders, approval options, the registry and
// the defaults of an adapter that provides only what it must.
#include <gtest/gtest.h>

#include "agents/adapter.hpp"
#include "agents/parser.hpp"
#include "support/async_run.hpp"
#include "support/plain_readings.hpp"

using namespace korvane;
using namespace korvane::events;
using namespace korvane::agents;
using korvane::test::run_sync;
using korvane::testing::every_line_quiet;

namespace {

// An adapter that fills only the slots without a default.
class MinimalAdapter : public RuntimeAdapter {
 public:
  // Kind and name can be chosen so that the registry test can pose as a built-in kind or as a
  // custom one.
  explicit MinimalAdapter(std::string kind = "minimal", std::string name = "Minimal")
      : kind_(std::move(kind)), name_(std::move(name)) {}
  std::string kind() const override { return kind_; }
  std::string display_name() const override { return name_; }
  std::vector<std::string> capabilities() const override { return {"stream"}; }
  Async<RuntimeDetection> detect() const override { co_return RuntimeDetection{}; }
  Result<LaunchCommand> build_command(const SessionContext&) const override { return LaunchCommand{}; }
  std::vector<SessionEventPartial> parse_line(OutputStream s, std::string_view line) const override {
    // Hands every line to the shared default parser, so the tests of default behaviour see nothing
    // special to this class.
    return default_parse_line(s, line);
  }

 private:
  std::string kind_, name_;
};

// An adapter whose own read_thread fails or returns items.
class ReadingAdapter : public MinimalAdapter {
 public:
  explicit ReadingAdapter(bool fails) : fails_(fails) {}
  // The id is taken by value because a coroutine keeps its own copy of such a parameter; a
  // reference could dangle once the caller's temporary is gone.
  Async<Result<std::vector<ThreadItem>>> read_thread(std::string id, std::optional<std::string>) const override {
    // The context ends up in front of the message, so chain() reads "read_thread: read /x/t1" for
    // the id "t1".
    if (fails_) co_return fail(Error("read /x/" + id).context("read_thread"));
    co_return std::vector<ThreadItem>{ThreadItem::Message{"user", {ContentPart::InputText{"hi " + id}}, std::nullopt}};
  }

 private:
  bool fails_;
};

}  // namespace

TEST(Encoders, LineFeedRule) {
  const MinimalAdapter a;
  // A line feed is added unless the text already ends in one. A lone "\r" at the end does not
  // count, so "a\r" becomes "a\r\n"; an empty input becomes a bare line feed, and line feeds
  // inside the text are left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello", "hello\n"}, {"hello\n", "hello\n"}, {"", "\n"}, {"a\r\n", "a\r\n"}, {"a\r", "a\r\n"},
      {"two\nlines", "two\nlines\n"}, {"\n", "\n"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(a.encode_input(in), out) << in;
    // The approval answer follows the same rule whatever the kind.
    EXPECT_EQ(a.encode_approval_response("shell_y_n", in), out);
    EXPECT_EQ(a.encode_approval_response("anything", in), out);
  }
  EXPECT_EQ(a.encode_approval_response("shell_y_n", "y"), "y\n");
}

TEST(ApprovalOptionJson, StrictReading) {
  auto ok = json::from_text<ApprovalOption>(R"({"id":"y","label":"Yes"})");
  ASSERT_TRUE(ok) << ok.error().message();
  // A missing kind reads as safe.
  EXPECT_EQ(*ok, (ApprovalOption{"y", "Yes", ApprovalKind::safe}));

  // An unknown field is ignored and the order of the fields does not matter.
  auto extra = json::from_text<ApprovalOption>(R"({"note":"x","id":"n","label":"No","kind":"danger"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, (ApprovalOption{"n", "No", ApprovalKind::danger}));

  struct Bad {
    std::string text;
    std::string error;
  };
  // A field given twice is an error even when both values agree, as with the two "safe" kinds. The
  // messages are compared in full, so rewording one breaks this test.
  const std::vector<Bad> bad = {
      {R"({"id":"y","kind":"primary"})", "missing field `label`"},
      {R"({"label":"Yes"})", "missing field `id`"},
      {R"({"id":"y","label":"Yes","kind":"maybe"})", "unknown variant `maybe`, expected one of `primary`, `safe`, `danger`"},
      {R"({"id":"y","id":"z","label":"Yes"})", "duplicate field `id`"},
      {R"({"id":"y","label":"Yes","kind":"safe","kind":"safe"})", "duplicate field `kind`"},
  };
  for (const auto& b : bad) {
    auto r = json::from_text<ApprovalOption>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.error) << b.text;
  }
}

TEST(ApprovalOptionJson, RoundTripKeepsFieldsAndOrder) {
  for (auto kind : {ApprovalKind::primary, ApprovalKind::safe, ApprovalKind::danger}) {
    ApprovalOption o{"yes", "Yes, go", kind};
    const std::string text = json::to_text(o);
    // Compares the exact text: fields in the order id, label, kind, with the kind written out even
    // when it is safe, the value a reader would assume anyway.
    EXPECT_EQ(text, R"({"id":"yes","label":"Yes, go","kind":")" + std::string(json::enum_name(kind)) + "\"}");
    auto back = json::from_text<ApprovalOption>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, o);
  }
}

TEST(AdapterDefaults, ProvidedOnlyWhatItMust) {
  const MinimalAdapter a;
  EXPECT_FALSE(a.is_custom());
  EXPECT_FALSE(a.supports_app_server());
  EXPECT_TRUE(a.feeds_prompt_via_stdin());

  // Without a thread store, listing and reading succeed with nothing, but sending is an error: a
  // caller must not take a turn that went nowhere for one that was delivered.
  auto threads = run_sync(a.list_threads(std::string("/w")));
  ASSERT_TRUE(threads);
  EXPECT_TRUE(threads->empty());
  auto items = run_sync(a.read_thread("t1", std::nullopt));
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  auto sent = run_sync(a.send_turn("t1", std::nullopt, {}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "adapter does not support sending into an external thread");

  // The caller's identity and offset 5 are not echoed back. The default has no position to
  // continue from, so it answers with a fixed identity, zero offsets and reset set, which marks
  // the items as a fresh whole rather than an addition.
  auto delta = run_sync(a.read_thread_delta("t-9", std::nullopt, ThreadIdentity{"abc", 10}, 5));
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->thread_id, "t-9");
  EXPECT_EQ(delta->identity, (ThreadIdentity{"fallback", 0}));
  EXPECT_EQ(delta->from_offset, 0u);
  EXPECT_EQ(delta->new_offset, 0u);
  EXPECT_TRUE(delta->items.empty());
  EXPECT_TRUE(delta->reset);
  auto status = run_sync(a.classify_thread("t-9", std::nullopt));
  ASSERT_TRUE(status);
  // A thread without items counts as waiting, not as an error.
  EXPECT_EQ(*status, ThreadStatus::waiting);
}

TEST(AdapterDefaults, DeltaAndClassifyUseTheAdaptersOwnRead) {
  const ReadingAdapter good(false);
  // Overriding read_thread alone is enough to give the delta its items. Reset stays set even on a
  // first read with no earlier identity.
  auto delta = run_sync(good.read_thread_delta("t1", std::string("/w"), std::nullopt, 0));
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->items.size(), 1u);
  EXPECT_TRUE(delta->reset);

  const ReadingAdapter bad(true);
  auto d = run_sync(bad.read_thread_delta("t1", std::nullopt, std::nullopt, 3));
  ASSERT_FALSE(d);
  // The defaults pass the failure of read_thread on unchanged: neither an empty success nor a
  // further context in front.
  EXPECT_EQ(d.error().chain(), "read_thread: read /x/t1");
  auto c = run_sync(bad.classify_thread("t1", std::nullopt));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().chain(), "read_thread: read /x/t1");
}

TEST(Registry, BuiltinsInOrderAndReplacementByKind) {
  auto r = AdapterRegistry::with_builtins();
  std::vector<std::string> kinds;
  for (const auto& a : r.adapters()) kinds.push_back(a->kind());
  const std::vector<std::string> expected = {"shell",  "claude",   "codex",  "gemini", "openclaw",
                                             "copilot", "cursor", "opencode", "hermes", "kimi"};
  // The order is part of what is checked, and the lookup by index further down relies on codex
  // being third.
  EXPECT_EQ(kinds, expected);

  // A known kind is replaced in its own slot and a new kind goes to the end: ten built-ins, one
  // replaced and one added, make 11.
  r.register_adapter(std::make_shared<MinimalAdapter>("codex", "Replacement"));
  r.register_adapter(std::make_shared<MinimalAdapter>("custom:mine", "Mine"));
  ASSERT_EQ(r.adapters().size(), 11u);
  EXPECT_EQ(r.get("codex")->display_name(), "Replacement");
  EXPECT_EQ(r.adapters()[2]->display_name(), "Replacement");
  EXPECT_EQ(r.adapters().back()->kind(), "custom:mine");
  EXPECT_EQ(r.get("nope"), nullptr);
}

// A read is judged quiet only when the lines as they will be parsed give
// nothing: the start of a line kept from earlier reads joined to the read's
// head, cut at every place of every marker and phrase the parsers know,
// for every adapter, against a plain parse of the two joined.
TEST(ReadYieldsNothing, JudgesTheLineAsItWillBeParsedWhereverTheReadsCutIt) {
  std::vector<std::string> lines = {"(y/n) ok", "Press enter to go", "Continue (y/n)", "Overwrite file.txt (y/N)",
                                    "Overwrite? (y/n)", "Delete it [yes/no]"};
  // The last phrase repeats an earlier one in mixed case, so a check that compares case exactly
  // would miss it.
  for (const char* needle : {"(y/n)", "[y/n]", "(yes/no)", "[yes/no]", "press enter", "continue?", "confirm",
                             "approve", "permission", "waiting for input", "select one", "Waiting For Input"}) {
    lines.push_back(needle);
    // Kept starts longer than any marker, so only their ends can matter.
    lines.push_back(std::string(40, '.') + " " + needle + " " + std::string(40, '.'));
  }
  std::vector<AdapterPtr> adapters = builtin_adapters();
  // Adds an adapter that relies on the interface's own read_yields_nothing.
  adapters.push_back(std::make_shared<MinimalAdapter>());
  // Has a parenthesis, slashes and digits, so it comes close to the markers without containing
  // one.
  const std::string plain = "Compiling korvane v0.1.5 (/work/app) at 98% of 1024 files";
  std::size_t quiet_reads = 0;
  for (const auto& adapter : adapters) {
    SCOPED_TRACE(adapter->kind());
    for (const std::string& line : lines) {
      // Guards against an empty proof: if the line gave nothing when parsed whole, the check on
      // its cuts could not fail.
      ASSERT_FALSE(every_line_quiet(*adapter, line)) << line;
      // Both ends are included: at 0 the whole line is in the read, and at line.size() all of it
      // was already pending and the read brings only what follows.
      for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        for (std::string_view after : {"", "\n", "\r\nmore output\n"}) {
          const std::string pending = line.substr(0, cut);
          const std::string read = line.substr(cut) + std::string(after);
          const bool quiet = adapter->read_yields_nothing(OutputStream::stdout_stream, pending, read);
          // The rule runs one way. Calling a read noisy when it is quiet costs a needless parse,
          // but calling it quiet when a line gives events would lose them, so only the second is a
          // failure.
          EXPECT_FALSE(quiet && !every_line_quiet(*adapter, pending + read))
              << "pending \"" << pending << "\", read \"" << read << "\"";
        }
      }
    }
    // Output without a marker stays quiet wherever it is cut: the check
    // still spares the parser a busy session's reads.
    for (std::size_t cut = 0; cut <= plain.size(); ++cut) {
      // Adds 1 for each cut judged quiet. The second line in the read makes the check look past
      // the joined one.
      quiet_reads += adapter->read_yields_nothing(OutputStream::stdout_stream, plain.substr(0, cut),
                                                  plain.substr(cut) + "\nnext line\n");
    }
  }
  // Every adapter with a quiet check of its own (all but Claude's and the
  // minimal one) finds the plain output quiet at each cut.
  EXPECT_EQ(quiet_reads, (adapters.size() - 2) * (plain.size() + 1));
}
