// Output line parsers: the yes/no and interactive-prompt recognisers, the
// generic parser and the Claude stream-JSON parser.
#include <gtest/gtest.h>

#include "agents/parser.hpp"
#include "support/partials_print.hpp"

using namespace korvane;
using namespace korvane::events;
using namespace korvane::agents;
using P = SessionEventPartial;

namespace {

const auto kOut = OutputStream::stdout_stream;
const auto kErr = OutputStream::stderr_stream;

P approval(std::string line, std::string yes_id, ApprovalKind yes, std::string no_id, ApprovalKind no) {
  return P::ApprovalRequested{"shell_y_n", std::move(line), {{yes_id, "Yes", yes}, {no_id, "No", no}}};
}
P waiting(std::string line) { return P::WaitingForInput{std::move(line)}; }

}  // namespace

TEST(DefaultParseLine, TableOfPrompts) {
  using K = ApprovalKind;
  struct Case {
    std::string line;
    OutputStream stream;
    std::vector<P> expected;
  };
  const std::vector<Case> cases = {
      {"Continue? [Y/n]", kOut,
       {approval("Continue? [Y/n]", "y", K::primary, "n", K::safe), waiting("Continue? [Y/n]")}},
      {"Delete file? [y/N]", kOut,
       {approval("Delete file? [y/N]", "y", K::safe, "n", K::primary), waiting("Delete file? [y/N]")}},
      {"Overwrite (yes/no)", kOut, {approval("Overwrite (yes/no)", "yes", K::safe, "no", K::safe)}},
      // The long-form ids need the marker as received; upper case gives the short ids.
      {"OVERWRITE (YES/NO)", kOut, {approval("OVERWRITE (YES/NO)", "y", K::primary, "n", K::safe)}},
      {"Apply [yes/no]", kOut, {approval("Apply [yes/no]", "yes", K::safe, "no", K::safe)}},
      // Capital N with a capital Y elsewhere: Y wins, both not primary for no.
      {"Yes or No (Y/N)", kOut, {approval("Yes or No (Y/N)", "y", K::primary, "n", K::safe), waiting("Yes or No (Y/N)")}},
      {"Do you want to proceed?", kOut, {waiting("Do you want to proceed?")}},
      {"Permission denied (publickey).", kErr, {waiting("Permission denied (publickey).")}},
      {"  Ready?  \t", kOut, {waiting("  Ready?  \t")}},
      // Unicode whitespace after the question mark is trimmed too (NBSP, ideographic space).
      {"Ready?\xc2\xa0\xe3\x80\x80", kOut, {waiting("Ready?\xc2\xa0\xe3\x80\x80")}},
      {"the unconfirmed branch", kOut, {waiting("the unconfirmed branch")}},
      {"Press ENTER to continue", kOut, {waiting("Press ENTER to continue")}},
      {"waiting for input...", kOut, {waiting("waiting for input...")}},
      {"Select One of the following", kOut, {waiting("Select One of the following")}},
      {"Approve this change", kOut, {waiting("Approve this change")}},
      {"Compiling korvane v0.1.5", kOut, {}},
      {"question? no, a statement.", kOut, {}},
      {"(y/ n) is not a marker", kOut, {}},
      {"", kOut, {}},
      {"     ", kOut, {}},
      {"\xc2\xa0", kOut, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_parse_line(c.stream, c.line), c.expected) << "line: " << c.line;
  }
}

// The parse of a line gives what the two checks give on their own: an
// approval where a yes/no marker is, then a wait where the line looks like a
// prompt, whichever part of the line holds them.
TEST(DefaultParseLine, AgreesWithTheTwoChecks) {
  const std::string lines[] = {
      "12345", "plain text", "Name?", "Name? ", "?", "confirm", "CONFIRM it", "[y/n]", "ok (Y/N)", "(yes/no) first",
      "ends with [YES/NO]", "press enter", "Press Enter?", "a permission", "(y/x)", "[y/", "continue?", "continue",
      "select one", "select on", "waiting for inpu", "approved", "\xc2\xa0?\xc2\xa0", "p", "(", "[",
      "\xff (y/n) \xfe", "cc ppp aaa www sss ((( [[[",
  };
  for (const auto& line : lines) {
    std::vector<P> expected;
    if (auto options = detect_yn_prompt(line)) {
      expected.emplace_back(P::ApprovalRequested{std::string(kShellYesNoKind), line, std::move(*options)});
    }
    if (looks_like_interactive_prompt(line)) expected.push_back(waiting(line));
    EXPECT_EQ(default_parse_line(kOut, line), expected) << "line: " << line;
  }
}

// A whole read is taken without the per-line parse only when it is sure
// that no line in it gives anything: never for a text with a line that does,
// wherever that line is.
TEST(DefaultParseLine, AReadIsQuietOnlyWhenNoLineInItGivesAnything) {
  const std::vector<std::string> lines = {
      "12345", "plain text", "Name?", "Name? ", "confirm", "CONFIRM it", "[y/n]", "ok (Y/N)", "ends with [YES/NO]",
      "Press Enter?", "a permission", "(y/x)", "continue?", "continue", "select one", "waiting for inpu",
      "approved", "\xc2\xa0?\xc2\xa0", "Compiling korvane v0.1.5", "question? no, a statement.", "", "\xff (y/n) \xfe",
      "Ready?\xc2\xa0\xe3\x80\x80", "Permission denied (publickey).",
  };
  for (const auto& line : lines) {
    const bool gives = !default_parse_line(kOut, line).empty();
    for (const std::string& text : {line, line + "\n", "1\n2\n" + line + "\n3\n"}) {
      if (gives) {
        EXPECT_FALSE(default_lines_yield_nothing(text)) << "text: " << text;
      }
    }
  }
  EXPECT_TRUE(default_lines_yield_nothing("1\n2\n3\n"));
  EXPECT_TRUE(default_lines_yield_nothing("Compiling korvane v0.1.5\n   Finished release\n"));
  EXPECT_TRUE(default_lines_yield_nothing(""));
  // A marker cut by the end of one read is in the line kept for the next.
  EXPECT_FALSE(default_lines_yield_nothing("Overwrite it (y/n)"));
}

// Texts a read may hold, against a plain search of the folded text: every
// needle at every place of a long text and in either case, bytes that look
// like a needle's first byte to a quick test, needles cut by the text's end,
// and random texts of needles, pieces of them and single bytes.
TEST(DefaultParseLine, AQuietReadAgreesWithAPlainSearchWhereverTheMarkerIs) {
  const std::vector<std::string> needles = {"(y/n)",     "[y/n]",   "(yes/no)", "[yes/no]",   "press enter",
                                            "continue?", "confirm", "approve",  "permission", "waiting for input",
                                            "select one"};
  auto plain = [&](const std::string& text) {
    if (text.find('?') != std::string::npos) return false;
    std::string folded = text;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    for (const auto& n : needles) {
      if (folded.find(n) != std::string::npos) return false;
    }
    return true;
  };
  std::vector<std::string> texts;
  for (const auto& n : needles) {
    std::string upper = n;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    for (std::size_t at = 0; at < 40; ++at) {
      texts.push_back(std::string(at, '7') + n + std::string(at % 5, '1'));
      texts.push_back(std::string(at, '\n') + upper);
      // Cut by the end: the last byte missing.
      texts.push_back(std::string(at, 'x') + n.substr(0, n.size() - 1));
    }
  }
  // Bytes that pass for a first byte with the case bit set: '{' for '[',
  // 0x08 for '(', 'P' and 'S' on their own, bytes above ASCII.
  texts.push_back(std::string(50, '{') + "\x08\x08 P S C A W \xff\xfe\xd0\xf0 pres enter confir");
  std::uint32_t seed = 12345;
  auto next = [&seed](std::size_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::size_t>((seed >> 16) % n);
  };
  const std::string bytes = "(y/n)[es]ocrtiwafmlpPYNCS {\x08\n\xc3\xa9";
  for (int k = 0; k < 3000; ++k) {
    std::string t;
    for (std::size_t pieces = 1 + next(8); pieces > 0; --pieces) {
      switch (next(3)) {
        case 0: t += needles[next(needles.size())]; break;
        case 1: {
          const std::string& n = needles[next(needles.size())];
          t += n.substr(0, 1 + next(n.size() - 1));
          break;
        }
        default: t.append(1 + next(20), bytes[next(bytes.size())]);
      }
    }
    for (char& c : t) {
      if (c >= 'a' && c <= 'z' && next(4) == 0) c = static_cast<char>(c - 32);
    }
    texts.push_back(std::move(t));
  }
  std::size_t loud = 0;
  for (const auto& text : texts) {
    const bool quiet = plain(text);
    loud += quiet ? 0 : 1;
    EXPECT_EQ(default_lines_yield_nothing(text), quiet) << "text: " << text;
  }
  // The random texts hold needles too, not only the built ones.
  EXPECT_GT(loud, needles.size() * 80 + 1000);
}

TEST(DefaultParseLine, StreamDoesNotMatter) {
  for (std::string line : {"Continue? [Y/n]", "plain", "Password:"}) {
    EXPECT_EQ(default_parse_line(kOut, line), default_parse_line(kErr, line));
  }
}

TEST(DefaultParseLine, BytesThatAreNotUtf8AreHandledAsText) {
  const std::string bad = "\xff\xfe garbage \xc3 (y/n) \x80?";
  auto got = default_parse_line(kOut, bad);
  ASSERT_EQ(got.size(), 2u);
  const auto* a = got[0].get_if<P::ApprovalRequested>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->prompt, bad);
  EXPECT_EQ(got[1], waiting(bad));
  // A truncated multi-byte sequence at the end must not be read past.
  EXPECT_TRUE(default_parse_line(kOut, "\xe2\x80").empty());
  EXPECT_TRUE(default_parse_line(kOut, std::string("\0\0", 2)).empty());
}

TEST(Recognisers, YesNoAndInteractive) {
  EXPECT_FALSE(detect_yn_prompt("nothing here").has_value());
  EXPECT_FALSE(detect_yn_prompt("y/n").has_value());
  auto opts = detect_yn_prompt("ok [Y/N]");
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->at(0), (ApprovalOption{"y", "Yes", ApprovalKind::primary}));
  EXPECT_EQ(opts->at(1), (ApprovalOption{"n", "No", ApprovalKind::safe}));
  // Neither option is ever "danger"; a lone capital N makes "no" primary.
  opts = detect_yn_prompt("sure (y/N)");
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(opts->at(1).kind, ApprovalKind::primary);

  EXPECT_TRUE(looks_like_interactive_prompt("Name?"));
  EXPECT_TRUE(looks_like_interactive_prompt("CONTINUE? maybe"));
  EXPECT_FALSE(looks_like_interactive_prompt("?!"));
  EXPECT_FALSE(looks_like_interactive_prompt(""));
}

TEST(ClaudeParseLine, ToolUseElementsBecomeToolCalls) {
  const std::string line =
      R"J({"type":"assistant","message":{"role":"assistant","content":[)J"
      R"J({"type":"text","text":"Let me look. Continue? (y/n)"},)J"
      R"J({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la","timeout":5}},)J"
      R"J({"type":"thinking","thinking":"hmm"},)J"
      R"J({"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/w/a.txt"}}]}})J";
  auto got = claude_parse_line(kOut, line);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (P::ToolCall{"Bash", json::Value{{"command", "ls -la"}, {"timeout", 5}}}));
  EXPECT_EQ(got[1], (P::ToolCall{"Read", json::Value{{"file_path", "/w/a.txt"}}}));
}

TEST(ClaudeParseLine, TableOfRecords) {
  const std::vector<P> yn = default_parse_line(kOut, "Go on (y/n)");
  ASSERT_FALSE(yn.empty());
  struct Case {
    std::string name;
    std::string line;
    std::vector<P> expected;
  };
  const std::vector<Case> cases = {
      {"tool_use without name", R"J({"type":"user","message":{"content":[{"type":"tool_use","input":{}}]}})J", {}},
      {"tool_use with empty name", R"J({"type":"user","message":{"content":[{"type":"tool_use","name":""}]}})J", {}},
      {"tool_use with non-string name", R"J({"type":"user","message":{"content":[{"type":"tool_use","name":3}]}})J",
       {}},
      {"tool_use without input", R"J({"type":"user","message":{"content":[{"type":"tool_use","name":"Glob"}]}})J",
       {P::ToolCall{"Glob", json::Value(nullptr)}}},
      {"input of another type kept as is",
       R"J({"type":"assistant","message":{"content":[{"type":"tool_use","name":"X","input":[1,"a"]}]}})J",
       {P::ToolCall{"X", json::Value::array({1, "a"})}}},
      {"empty content", R"J({"type":"assistant","message":{"content":[]}})J", {}},
      {"non-object content elements skipped", R"J({"type":"assistant","message":{"content":[1,null,"tool_use"]}})J",
       {}},
      {"result record with a prompt text", R"J({"type":"result","result":"Go on (y/n)"})J", {}},
      {"system record", R"J({"type":"system","subtype":"init","tools":["Bash"]})J", {}},
      {"trailing whitespace allowed", "{\"type\":\"result\"}  \t", {}},
      // Everything below falls back to the generic parser.
      {"leading blank", R"J( {"type":"result","result":"Go on (y/n)"})J",
       default_parse_line(kOut, R"J( {"type":"result","result":"Go on (y/n)"})J")},
      {"content is a string", R"J({"type":"user","message":{"content":"Go on (y/n)"}})J",
       default_parse_line(kOut, R"J({"type":"user","message":{"content":"Go on (y/n)"}})J")},
      {"no message", R"J({"type":"assistant","note":"continue? now"})J",
       {waiting(R"J({"type":"assistant","note":"continue? now"})J")}},
      {"message not an object", R"J({"type":"assistant","message":"approve"})J",
       {waiting(R"J({"type":"assistant","message":"approve"})J")}},
      {"type missing", R"J({"result":"confirm"})J", {waiting(R"J({"result":"confirm"})J")}},
      {"type not a string", R"J({"type":1,"x":"Go on (y/n)"})J", default_parse_line(kOut, R"J({"type":1,"x":"Go on (y/n)"})J")},
      {"malformed json", R"J({"type":"assistant", confirm)J", {waiting(R"J({"type":"assistant", confirm)J")}},
      {"text after the value", R"J({"type":"result"} ok?)J", {waiting(R"J({"type":"result"} ok?)J")}},
      {"plain line", "Go on (y/n)", yn},
      {"empty line", "", {}},
      // A tool call spelled with escapes is still one.
      {"escaped tool_use", R"J({"type":"assistant","message":{"content":[{"type":"\u0074ool_use","name":"Re\u0061d"}]}})J",
       {P::ToolCall{"Read", json::Value(nullptr)}}},
      // Lines the generic parser leaves alone yield nothing, JSON or not.
      {"no tool call, not json", R"J({"type":"assistant" broken)J", {}},
      {"no tool call, user record", R"J({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})J",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_parse_line(kOut, c.line), c.expected) << c.name;
    EXPECT_EQ(claude_parse_line_strict(kOut, c.line), c.expected) << c.name;
  }
}

namespace {

// What a reading gives, with each tool call's arguments as text and types:
// they tell a signed from an unsigned zero and a float from an integer,
// which comparing the values does not.
std::string reading_text(const std::vector<P>& partials) {
  std::string out;
  for (const auto& p : partials) {
    if (const auto* call = p.get_if<P::ToolCall>()) {
      out += "call " + call->tool + " " + call->args.dump() + " " + std::to_string(static_cast<int>(call->args.type()));
      if (call->args.is_object()) {
        for (const auto& [k, v] : call->args.items()) out += " " + k + ":" + std::to_string(static_cast<int>(v.type()));
      }
    } else {
      out += "other";
    }
    out += "\n";
  }
  return out;
}

std::string tool_line(const std::string& input) {
  return R"J({"type":"assistant","message":{"content":[{"type":"tool_use","name":"T","input":)J" + input + "}]}}";
}

std::string nested(int depth) {
  return tool_line(std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'));
}

}  // namespace

TEST(ClaudeParseLine, TheFastReadingAgreesWithTheStrictOne) {
  const std::vector<std::string> lines = {
      // Numbers at the edges of what each reader holds.
      tool_line(R"J({"a":0,"c":-0.0,"d":1.0,"e":1e2,"f":-1})J"),
      tool_line(R"J({"max":18446744073709551615,"over":18446744073709551616,"min":-9223372036854775808})J"),
      tool_line(R"J({"under":-9223372036854775809})J"),
      tool_line(R"J({"big":100000000000000000000000,"tiny":1e-400,"ntiny":-1e-400})J"),
      tool_line(R"J({"huge":1e400})J"),
      tool_line(R"J([0.1,2.5e-8,123456789.123456789,5e-324])J"),
      // Strings: escapes, a lone surrogate, a pair, control characters.
      tool_line(R"J({"s":"a\"b\\c\/d\b\f\n\r\t\u00e9\u0000"})J"),
      tool_line(R"J({"s":"\ud800"})J"),
      tool_line(R"J({"s":"\ud83d\ude00 \u00fc"})J"),
      tool_line("{\"s\":\"raw\ttab\"}"),
      tool_line("{\"s\":\"\xc3\xa9t\xc3\xa9\"}"),
      // Repeated keys: the last counts, at every level.
      tool_line(R"J({"k":1,"k":{"x":1,"x":2}})J"),
      R"J({"type":"assistant","message":{"content":[]},"message":{"content":[{"type":"tool_use","name":"Late"}]}})J",
      R"J({"type":"assistant","message":{"content":[{"type":"tool_use","name":"A","name":"B","input":1,"input":2}]}})J",
      // Nesting around the strict layer's limit.
      nested(120), nested(123), nested(124), nested(125), nested(126), nested(127), nested(128), nested(200),
      // Not quite JSON.
      tool_line("{\"a\":1,}"), tool_line("[1,]"), tool_line("{\"a\" 1}"), tool_line("01"), tool_line("+1"),
      tool_line("NaN"), tool_line("\"\\x\""), tool_line("tru"), tool_line("{}") + " x", tool_line("{}") + "\n",
      "{\"type\":\"assistant\"", "{", "{}", "{\"type\":null}",
      // Long lines, on both sides of where the fast reader stops.
      tool_line("\"" + std::string(70000, 'x') + "\""),
      tool_line("\"" + std::string(1000, 'y') + "\""),
  };
  for (const auto& line : lines) {
    EXPECT_EQ(reading_text(claude_parse_line(kOut, line)), reading_text(claude_parse_line_strict(kOut, line)))
        << line.substr(0, 200);
    EXPECT_EQ(claude_parse_line(kOut, line), claude_parse_line_strict(kOut, line)) << line.substr(0, 200);
  }
  // "-0" is a signed zero to the strict layer and an unsigned one to the fast
  // reader: the same value, written the same.
  const std::string minus_zero = tool_line(R"J({"b":-0})J");
  EXPECT_EQ(claude_parse_line(kOut, minus_zero), claude_parse_line_strict(kOut, minus_zero));
  EXPECT_EQ(claude_parse_line(kOut, minus_zero)[0].get_if<P::ToolCall>()->args.dump(), R"J({"b":0})J");
}

TEST(ClaudeParseLine, HostileLinesNeverCrash) {
  // Deep nesting is refused by the JSON layer and handled as plain text.
  std::string deep = "{\"type\":\"assistant\",\"message\":" + std::string(100000, '[') + "?";
  EXPECT_EQ(claude_parse_line(kOut, deep), std::vector<P>{waiting(deep)});
  // Invalid UTF-8 inside a JSON string: not JSON, so plain text.
  std::string bad = "{\"type\":\"result\",\"result\":\"\xff (y/n)\"}";
  auto got = claude_parse_line(kOut, bad);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].get_if<P::ApprovalRequested>(), nullptr);
  // A repeated "type": the last one counts, as in a JSON object read as a map.
  EXPECT_TRUE(claude_parse_line(kOut, R"J({"type":"assistant","type":"result","x":"(y/n)"})J").empty());
}
