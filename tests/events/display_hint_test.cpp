/*
 * Pins down how thread items become one-line display hints and how a list of items gives a thread
 * status. Tables pair an input with the exact expected result, so spacing, ellipses and character
 * limits are all part of the contract. truncate_summary is tested first, since the cut and trimmed
 * summaries expected from infer_for follow the same rules; wrap_items is then checked against
 * infer_for itself. The status table works on whole sequences, where the order of calls, outputs
 * and messages matters.
 */
#include "events/display_hint.hpp"

#include <gtest/gtest.h>

namespace korvane::events {
namespace {

using Msg = korvane::events::ThreadItem::Message;
using Call = korvane::events::ThreadItem::FunctionCall;
using Out = korvane::events::ThreadItem::FunctionCallOutput;
using P = korvane::events::ContentPart;
using L = korvane::events::DisplayLayer;
using V = korvane::events::Severity;
using OptS = std::optional<std::string>;

// Repeats the whole string, so repeat("é", 5) is five characters but ten bytes, which lets the
// tables tell character limits from byte limits. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each CR and each LF turns into its own space and the ends are trimmed, so "  a\r\nb  " becomes
// "a  b" with two inner spaces. Text is cut only when it is over the limit: 80 characters at limit
// 80 stay whole.
TEST(TruncateSummary, Table) {
  struct Case {
    std::string in;
    // Counts characters kept before the ellipsis, not the ellipsis itself: 81 characters at limit
    // 80 give 80 plus "…", which is 81 characters again.
    std::size_t max;
    std::string out;
  };
  std::vector<Case> cases = {
      {"", 10, ""},
      {" \t\r\n ", 10, ""},
      {"  a\r\nb  ", 80, "a  b"},
      {"a\rb\nc", 80, "a b c"},
      {repeat("x", 80), 80, repeat("x", 80)},
      {repeat("x", 81), 80, repeat("x", 80) + "…"},
      {"abc def", 4, "abc …"},  // a space just before the cut stays
      {repeat("é", 5), 4, repeat("é", 4) + "…"},  // characters, not bytes
      {repeat("é", 4), 4, repeat("é", 4)},
      {"\u3000\u00A0wide\u2028\u0085", 10, "wide"},  // Unicode white space trimmed
      {"\u200Bzw", 10, "\u200Bzw"},                  // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(korvane::events::truncate_summary(c.in, c.max), c.out) << c.in;
}

struct HintCase {
  const char* name;
  korvane::events::ThreadItem item;
  // Written in the rows as layer, severity, summary, an optional category text and the promote
  // flag.
  korvane::events::DisplayHint hint;
};

// The limit depends on the kind of item: message summaries are cut at 80 characters, shell
// commands at 60 after taking the first line, search patterns at 40, and read paths not at all.
// Tool names match whatever their case, so "EXECUTE" counts as a shell command, but roles do not:
// "User" gets no person sign.
TEST(DisplayHintInferFor, Table) {
  // The 100 characters are over the message limit of 80, and the first 80 of them are exactly the
  // text below, so one serves as input and the other as the expected cut.
  const std::string hundred = repeat("abcdefghij", 10);
  const std::string eighty = repeat("abcdefghij", 8);
  const std::string pattern50 = repeat("p", 50);
  // An argument of the wrong type is handled differently per tool: a numeric "command" falls
  // through to "cmd", while a null "file_path" gives an empty path even though "path" is set.
  // Failure markers must end within the first 2048 characters of an output: "panic:" has six, so
  // after 2042 characters it ends at 2048 and is found, and after 2043 it is missed. The filler
  // "é" takes two bytes, which proves that characters are counted.
  std::vector<HintCase> cases = {
      // Messages.
      {"user text", Msg{"user", {P::InputText{"hello"}}, std::nullopt},
       {L::primary, V::info, "👤 hello", std::nullopt, false}},
      {"user images only", Msg{"user", {P::InputImage{"u"}}, std::nullopt},
       {L::primary, V::info, "", std::nullopt, false}},
      {"capital User", Msg{"User", {P::InputText{"hello"}}, std::nullopt},
       {L::primary, V::info, "hello", std::nullopt, false}},
      {"assistant 100 chars", Msg{"assistant", {P::OutputText{hundred}}, std::nullopt},
       {L::primary, V::info, eighty + "…", std::nullopt, false}},
      {"assistant 80 chars", Msg{"assistant", {P::OutputText{eighty}}, std::nullopt},
       {L::primary, V::info, eighty, std::nullopt, false}},
      {"spaces and CRLF", Msg{"assistant", {P::OutputText{"  a\r\nb  "}}, std::nullopt},
       {L::primary, V::info, "a  b", std::nullopt, false}},
      {"parts joined", Msg{"user", {P::InputText{"a"}, P::InputText{"b"}}, std::nullopt},
       {L::primary, V::info, "👤 a b", std::nullopt, false}},
      {"empty message", Msg{"system", {}, std::nullopt}, {L::primary, V::info, "", std::nullopt, false}},
      {"context record", Msg{"user", {P::InputText{"<environment_context>"}}, std::nullopt, true},
       {L::trace, V::info, "<environment_context>", "context", false}},
      // Reasoning.
      {"reasoning 3+2", korvane::events::ThreadItem::Reasoning{{{"abc"}, {"дé"}}, std::nullopt},
       {L::activity, V::info, "💭 思考 · 5 chars", "reasoning", false}},
      {"reasoning empty", korvane::events::ThreadItem::Reasoning{{}, std::nullopt},
       {L::activity, V::info, "💭 思考 · 0 chars", "reasoning", false}},
      // Shell commands.
      {"bash two lines", Call{"Bash", json::Value{{"command", "make\r\nmake install"}}, "c", std::nullopt},
       {L::activity, V::info, "▸ Bash · make", "bash", false}},
      {"bash number then cmd", Call{"bash", json::Value{{"command", 5}, {"cmd", "ls -l"}}, {}, {}},
       {L::activity, V::info, "▸ Bash · ls -l", "bash", false}},
      {"shell string args", Call{"shell", json::Value("{\"command\":\"ls\"}"), {}, {}},
       {L::activity, V::info, "▸ Bash · ", "bash", false}},
      {"execute long", Call{"EXECUTE", json::Value{{"command", repeat("y", 70)}}, {}, {}},
       {L::activity, V::info, "▸ Bash · " + repeat("y", 60) + "…", "bash", false}},
      {"run no args", Call{"Run", nullptr, {}, {}}, {L::activity, V::info, "▸ Bash · ", "bash", false}},
      // Reading.
      {"read null file_path", Call{"Read", json::Value{{"file_path", nullptr}, {"path", "/a"}}, {}, {}},
       {L::activity, V::info, "▸ Read · ", "read", false}},
      {"read path only", Call{"view", json::Value{{"path", "/a/b.txt"}}, {}, {}},
       {L::activity, V::info, "▸ Read · /a/b.txt", "read", false}},
      {"open_file uncut", Call{"open_file", json::Value{{"file_path", "/" + hundred}}, {}, {}},
       {L::activity, V::info, "▸ Read · /" + hundred, "read", false}},
      // Editing.
      {"multiedit", Call{"MultiEdit", json::Value{{"file_path", "src/a.cpp"}}, {}, {}},
       {L::activity, V::info, "✎ MultiEdit · src/a.cpp", "edit", false}},
      {"apply_patch no args", Call{"apply_patch", json::Value::array(), {}, {}},
       {L::activity, V::info, "✎ apply_patch · ", "edit", false}},
      // Web.
      {"websearch query", Call{"WebSearch", json::Value{{"query", "asio channels"}}, {}, {}},
       {L::activity, V::info, "🌐 WebSearch · asio channels", "web", false}},
      {"web_fetch url wins", Call{"web_fetch", json::Value{{"url", "https://a.test"}, {"query", "q"}}, {}, {}},
       {L::activity, V::info, "🌐 web_fetch · https://a.test", "web", false}},
      // Search.
      {"grep 50", Call{"Grep", json::Value{{"pattern", pattern50}}, {}, {}},
       {L::activity, V::info, "🔍 Grep · " + repeat("p", 40) + "…", "search", false}},
      {"glob query", Call{"glob", json::Value{{"query", "*.rs"}}, {}, {}},
       {L::activity, V::info, "🔍 glob · *.rs", "search", false}},
      // Anything else.
      {"task", Call{"Task", json::Value{{"prompt", "x"}}, {}, {}}, {L::activity, V::info, "🔧 Task", "tool", false}},
      {"exec_command", Call{"exec_command", json::Value{{"cmd", "ls"}}, {}, {}},
       {L::activity, V::info, "🔧 exec_command", "tool", false}},
      {"kelvin sign lowercases", Call{"\u212Aill", nullptr, {}, {}},
       {L::activity, V::info, "🔧 \u212Aill", "tool", false}},
      // Outputs: line counts.
      {"empty output", Out{"c", "", {}}, {L::trace, V::info, "└─ 1 行输出", "output", false}},
      {"one char", Out{"c", "a", {}}, {L::trace, V::info, "└─ 1 行输出", "output", false}},
      {"one char LF", Out{"c", "a\n", {}}, {L::trace, V::info, "└─ 1 行输出", "output", false}},
      {"two lines", Out{"c", "a\nb", {}}, {L::trace, V::info, "└─ 2 行输出", "output", false}},
      {"two LFs", Out{"c", "\n\n", {}}, {L::trace, V::info, "└─ 2 行输出", "output", false}},
      // Outputs: failure markers.
      {"ERROR:", Out{"c", "x\nERROR: no", {}}, {L::activity, V::error, "└─ 2 行输出", "output", true}},
      {"exit code 127", Out{"c", "Exit Code 127", {}}, {L::activity, V::error, "└─ 1 行输出", "output", true}},
      {"exit code 0", Out{"c", "exit code 0", {}}, {L::trace, V::info, "└─ 1 行输出", "output", false}},
      {"traceback", Out{"c", "Traceback (most recent call last)", {}},
       {L::activity, V::error, "└─ 1 行输出", "output", true}},
      {"kelvin traceback", Out{"c", "TRACEBAC\u212A", {}}, {L::activity, V::error, "└─ 1 行输出", "output", true}},
      {"permission denied", Out{"c", "sh: Permission Denied", {}},
       {L::activity, V::error, "└─ 1 行输出", "output", true}},
      {"marker at 2042", Out{"c", repeat("é", 2042) + "panic:", {}},
       {L::activity, V::error, "└─ 1 行输出", "output", true}},
      {"marker at 2043", Out{"c", repeat("é", 2043) + "panic:", {}},
       {L::trace, V::info, "└─ 1 行输出", "output", false}},
      // Other entries.
      {"other", korvane::events::ThreadItem::Other{"compaction", nullptr, {}},
       {L::trace, V::info, "compaction", "event:compaction", false}},
  };
  for (const auto& c : cases) {
    // The hint is computed again for the failure text, so a mismatch shows the whole result as
    // JSON beside the name of the case.
    EXPECT_EQ(korvane::events::DisplayHint::infer_for(c.item), c.hint)
        << c.name << ": got " << json::to_text(korvane::events::DisplayHint::infer_for(c.item));
  }
}

// The two scans of an output have different reach. The line count covers the full text, so the
// break after 1048576 letters still gives two lines, while the marker search stops at the head and
// never meets "error:". Searching everything would promote this item and make the cost grow with
// the output.
TEST(DisplayHintInferFor, HugeOutputOnlyHeadIsSearched) {
  std::string out(1 << 20, 'a');
  out += "\nerror: late";
  korvane::events::DisplayHint h = korvane::events::DisplayHint::infer_for(Out{"c", out, {}});
  EXPECT_EQ(h.summary, "└─ 2 行输出");
  EXPECT_FALSE(h.promote);
  EXPECT_EQ(h.layer, L::trace);
}

// An open call decides first: while a call with an id has no later output with that id, the thread
// is executing, even after an assistant message. With no open call the last message outside the
// context records decides: user gives thinking, and assistant or no message gives waiting.
TEST(InferStatusFromItems, Table) {
  korvane::events::ThreadItem user = Msg{"user", {P::InputText{"go"}}, {}};
  korvane::events::ThreadItem assistant = Msg{"assistant", {P::OutputText{"ok"}}, {}};
  korvane::events::ThreadItem reasoning = korvane::events::ThreadItem::Reasoning{{}, {}};
  korvane::events::ThreadItem call = Call{"Bash", nullptr, "c1", {}};
  // Shares the id "c1" with the call above. Open calls are told apart by id, not counted, so a
  // single output closes both.
  korvane::events::ThreadItem call_again = Call{"Bash", nullptr, "c1", {}};
  // Without an id no output could ever close this call, so it is not treated as open; otherwise
  // the thread would stay executing for good.
  korvane::events::ThreadItem call_no_id = Call{"Bash", nullptr, std::nullopt, {}};
  korvane::events::ThreadItem output = Out{"c1", "", {}};
  // Its id belongs to no call here, so it must neither close the open call "c1" nor change a
  // status by itself.
  korvane::events::ThreadItem stray_output = Out{"zz", "", {}};
  korvane::events::ThreadItem other = korvane::events::ThreadItem::Other{"k", nullptr, {}};
  // The final true marks a context record. Its role is user, yet it must not move a waiting thread
  // to thinking.
  korvane::events::ThreadItem context_user = Msg{"user", {P::InputText{"<task-notification>"}}, {}, true};
  // The mirror case: an assistant reply that is a context record leaves the user's message as the
  // last real one, so the thread is still thinking.
  korvane::events::ThreadItem context_reply = Msg{"assistant", {P::OutputText{"No response requested."}}, {}, true};
  struct Case {
    const char* name;
    std::vector<korvane::events::ThreadItem> items;
    korvane::events::ThreadStatus status;
  };
  // Order counts as well as content: in "output before call" the output comes too early to close
  // the call, so the result is executing, whereas the same two items the other way round give
  // thinking.
  std::vector<Case> cases = {
      {"empty", {}, korvane::events::ThreadStatus::waiting},
      {"user", {user}, korvane::events::ThreadStatus::thinking},
      {"user reasoning", {user, reasoning}, korvane::events::ThreadStatus::thinking},
      {"user assistant", {user, assistant}, korvane::events::ThreadStatus::waiting},
      {"user call", {user, call}, korvane::events::ThreadStatus::executing},
      {"user call output", {user, call, output}, korvane::events::ThreadStatus::thinking},
      {"user call no id", {user, call_no_id}, korvane::events::ThreadStatus::thinking},
      {"assistant call no id", {assistant, call_no_id}, korvane::events::ThreadStatus::waiting},
      {"stray output", {user, stray_output}, korvane::events::ThreadStatus::thinking},
      {"stray output keeps open", {user, call, stray_output}, korvane::events::ThreadStatus::executing},
      {"same id twice closed once", {user, call, call_again, output}, korvane::events::ThreadStatus::thinking},
      {"no message", {other, reasoning}, korvane::events::ThreadStatus::waiting},
      {"call without message", {call}, korvane::events::ThreadStatus::executing},
      {"assistant after open call", {user, call, assistant}, korvane::events::ThreadStatus::executing},
      {"output before call", {user, output, call}, korvane::events::ThreadStatus::executing},
      // Context records are nobody's turn.
      {"assistant then context user", {user, assistant, context_user}, korvane::events::ThreadStatus::waiting},
      {"user then context reply", {user, context_reply}, korvane::events::ThreadStatus::thinking},
  };
  for (const auto& c : cases) EXPECT_EQ(korvane::events::infer_status_from_items(c.items), c.status) << c.name;
}

TEST(WrapItems, KeepsOrderAndHintsEachItem) {
  // One item of three different kinds, each with its own time stamp, so a swapped, dropped or
  // altered item shows up in the comparison.
  std::vector<korvane::events::ThreadItem> items = {Msg{"user", {P::InputText{"hi"}}, "t0"}, Call{"Grep", nullptr, "c", "t1"},
                                   Out{"c", "", "t2"}};
  auto wrapped = korvane::events::wrap_items(items);
  // Must stop the test on a wrong size, because the loop indexes wrapped by the positions of
  // items.
  ASSERT_EQ(wrapped.size(), 3u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(wrapped[i].item, items[i]);
    // Compares with infer_for rather than fixed text, so this test holds when hint rules change
    // and fails only if wrapping stops using them.
    EXPECT_EQ(wrapped[i].display, korvane::events::DisplayHint::infer_for(items[i]));
  }
}

}  // namespace
}  // namespace korvane::events
