/*
 * Pins how thread data is written to JSON, read back, paged, sorted and flattened to text. Two
 * written forms are compared throughout: the text form keeps the declared key order, while the
 * value form, once dumped, has its keys sorted. Reader tables pair an input with the exact error
 * it must give, and round trips require the struct read back to equal the one written. The later
 * tests build on the earlier types: a thread item gains a display hint to become an enveloped
 * item, and enveloped items travel inside a session event.
 */
#include "events/threads.hpp"

#include <gtest/gtest.h>

#include "events/events.hpp"

namespace korvane::events {
namespace {

using Msg = korvane::events::ThreadItem::Message;
using Call = korvane::events::ThreadItem::FunctionCall;
using Out = korvane::events::ThreadItem::FunctionCallOutput;

// Unlike the thread items below, which leave absent optionals out, this type writes null for them,
// so a consumer finds the same nine keys whether or not they are set.
TEST(ThreadInfo, AlwaysWritesAllNineKeysWithNulls) {
  korvane::events::ThreadInfo t;
  t.id = "t1";
  t.runtime_kind = "claude";
  t.source_path = "/h/.claude/projects/p/t1.jsonl";
  EXPECT_EQ(json::to_text(t),
            R"({"id":"t1","title":null,"cwd":null,"created_at":null,"updated_at":null,"archived":false,)"
            R"("runtime_kind":"claude","source_path":"/h/.claude/projects/p/t1.jsonl","state":null})");
  json::Value v = json::to_value(t);
  // The count guards the value form against an extra or dropped key, which looking up single keys
  // would not show.
  EXPECT_EQ(v.size(), 9u);
  EXPECT_TRUE(v["title"].is_null());

  t.title = "Fix it";
  t.cwd = "/w";
  t.created_at = "2026-01-01T00:00:00Z";
  t.updated_at = "2026-01-02T00:00:00Z";
  t.state = "running";
  EXPECT_EQ(json::to_text(t),
            R"({"id":"t1","title":"Fix it","cwd":"/w","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-02T00:00:00Z","archived":false,"runtime_kind":"claude",)"
            R"("source_path":"/h/.claude/projects/p/t1.jsonl","state":"running"})");

  // Path bytes that are not UTF-8 become U+FFFD in both forms.
  t.source_path = "/h/bad\xFF.jsonl";
  // The byte 0xFF cannot occur in UTF-8. Only that byte is replaced, and the path on both sides of
  // it has to stay as it was.
  EXPECT_NE(json::to_text(t).find("\"source_path\":\"/h/bad\uFFFD.jsonl\""), std::string::npos);
  EXPECT_EQ(json::to_value(t)["source_path"], "/h/bad\uFFFD.jsonl");
}

// Each row is checked three ways: written to text, read from text, and compared as a value.
// Arguments and payload hold JSON of any kind, so a string that itself contains JSON must stay a
// string, and null must stay a present null and not vanish like an absent call_id.
TEST(ThreadItem, TextFormKeepsDeclaredOrderAndLeavesOutAbsentOptionals) {
  struct Case {
    // ThreadItem converts implicitly from its alternatives, which is why the rows can name a Msg,
    // Call or Out directly.
    korvane::events::ThreadItem item;
    std::string text;
  };
  std::vector<Case> cases = {
      {Msg{"user", {korvane::events::ContentPart::InputText{"hi"}, korvane::events::ContentPart::InputImage{"data:x"}}, "t0"},
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},)"
       R"({"type":"input_image","image_url":"data:x"}],"at":"t0"})"},
      {Msg{"assistant", {}, std::nullopt}, R"({"type":"message","role":"assistant","content":[]})"},
      // A record the tool adds on its own says so; other messages never do.
      {Msg{"user", {korvane::events::ContentPart::InputText{"<env/>"}}, "t0", true},
       R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<env/>"}],"at":"t0","context":true})"},
      {korvane::events::ThreadItem::Reasoning{{{"a"}, {"b"}}, "t1"},
       R"({"type":"reasoning","summary":[{"text":"a"},{"text":"b"}],"at":"t1"})"},
      {Call{"Bash", json::Value{{"command", "ls"}}, std::nullopt, std::nullopt},
       R"({"type":"function_call","name":"Bash","arguments":{"command":"ls"}})"},
      {Call{"Bash", json::Value("{\"command\":\"ls\"}"), "c1", "t2"},
       R"({"type":"function_call","name":"Bash","arguments":"{\"command\":\"ls\"}","call_id":"c1","at":"t2"})"},
      {Call{"x", nullptr, std::nullopt, "t3"}, R"({"type":"function_call","name":"x","arguments":null,"at":"t3"})"},
      {Out{"c1", "done\n", std::nullopt}, R"({"type":"function_call_output","call_id":"c1","output":"done\n"})"},
      {korvane::events::ThreadItem::Other{"summary", json::Value{{"k", 1}}, "t4"},
       R"({"type":"other","kind":"summary","payload":{"k":1},"at":"t4"})"},
      {korvane::events::ThreadItem::Other{"e", nullptr, std::nullopt}, R"({"type":"other","kind":"e","payload":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_text(c.item), c.text);
    // Reads the literal and not the writer's output, so a mistake shared by writer and reader
    // cannot cancel itself out.
    auto back = json::from_text<korvane::events::ThreadItem>(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.item) << c.text;
    // The value form holds the same members.
    EXPECT_EQ(json::to_value(c.item), json::Value::parse(c.text)) << c.text;
  }
}

// Separates a missing key from a null one: payload must be present but may be null, while call_id
// and at may be either. The type key may stand anywhere in the object, unknown keys are skipped,
// and a repeated key is an error even when both values agree, as the row with two equal types
// shows.
TEST(ThreadItem, ReaderRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {R"({"type":"other","kind":"k"})", "missing field `payload`"},
      {R"({"type":"other","kind":"k","payload":null})", ""},
      {R"({"kind":"k","payload":1})", "missing field `type`"},
      {R"({"type":"note","kind":"k","payload":1})",
       "unknown variant `note`, expected one of `message`, `reasoning`, `function_call`, "
       "`function_call_output`, `other`"},
      {R"({"type":"function_call_output","output":"x"})", "missing field `call_id`"},
      {R"({"type":"function_call","arguments":{}})", "missing field `name`"},
      {R"({"type":"function_call","name":"n"})", "missing field `arguments`"},
      {R"({"type":"function_call","name":"n","arguments":1,"call_id":null,"at":null})", ""},
      {R"({"type":"message","role":"u","role":"v","content":[]})", "duplicate field `role`"},
      {R"({"type":"message","type":"message","role":"u","content":[]})", "duplicate field `type`"},
      {R"({"type":"message","role":"u","content":[{"type":"text","text":"x"}]})",
       "unknown variant `text`, expected one of `input_text`, `output_text`, `input_image`"},
      {R"({"role":"u","content":[],"type":"message","extra":true})", ""},
      {R"({"type":"reasoning","summary":[{"type":"summary_text","text":"t","x":1}]})", ""},
      {R"({"type":"reasoning","summary":[{}]})", "missing field `text`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum ThreadItem"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<korvane::events::ThreadItem>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      // The whole message is compared here, so rewording an error or adding a position to it
      // breaks these rows.
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  // Null optionals read as absent; extra keys of a summary are dropped.
  auto call = json::from_text<korvane::events::ThreadItem>(R"({"type":"function_call","name":"n","arguments":1,"call_id":null})");
  ASSERT_TRUE(call);
  // The tag function_call selects the Call alternative, so get_if yields a pointer to it that can
  // be followed.
  EXPECT_FALSE(call->get_if<Call>()->call_id);
  auto r = json::from_text<korvane::events::ThreadItem>(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"t"}]})");
  ASSERT_TRUE(r);
  // Writing the item again shows what the reader kept: the summary entry has lost its own type
  // key, and only the text is left.
  EXPECT_EQ(json::to_text(*r), R"({"type":"reasoning","summary":[{"text":"t"}]})");
}

// These items name an image by url, whereas the content parts of a message use image_url. The two
// are not interchangeable, and a row below expects image_url to be reported as a missing url.
TEST(TurnInputItem, FormsAndReaderRules) {
  std::vector<korvane::events::TurnInputItem> items = {korvane::events::TurnInputItem::InputText{"look"}, korvane::events::TurnInputItem::InputImage{"file:///a.png"}};
  EXPECT_EQ(json::to_text(items),
            R"([{"type":"input_text","text":"look"},{"type":"input_image","url":"file:///a.png"}])");
  // Both objects put type last, so the reader has to find the tag before it can tell which other
  // keys belong to the item.
  auto back = json::from_text<std::vector<korvane::events::TurnInputItem>>(R"([{"text":"look","type":"input_text"},)"
                                                          R"({"url":"file:///a.png","type":"input_image"}])");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);

  struct Case {
    std::string text;
    std::string error;
  };
  // With just two variants the message says "expected a or b", not the "expected one of" used for
  // longer lists. A tag that is not a string fails on its type before any variant is looked up.
  std::vector<Case> bad = {
      {R"({"type":"text","text":"x"})", "unknown variant `text`, expected `input_text` or `input_image`"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":"input_image"})", "missing field `url`"},
      {R"({"type":"input_image","image_url":"x"})", "missing field `url`"},
      {R"({"type":0,"text":"x"})", "invalid type: integer `0`, expected a string"},
      {R"({"type":"input_text","text":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : bad) {
    auto r = json::from_text<korvane::events::TurnInputItem>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// Joins the text parts with line breaks and passes over images, which leave no blank line behind.
TEST(ContentPart, FlattenText) {
  using P = korvane::events::ContentPart;
  struct Case {
    std::vector<korvane::events::ContentPart> parts;
    std::string text;
  };
  // The rows fit a separator that goes in only once some text has been collected. For "" then "x"
  // nothing is there yet, so the result is "x"; for "a" then "" the break is added before the
  // empty part, giving "a\n". Line breaks inside a part are kept as they are.
  std::vector<Case> cases = {
      {{P::InputText{"a"}, P::InputImage{"u"}, P::OutputText{"b"}}, "a\nb"},
      {{P::InputText{""}, P::InputText{"x"}}, "x"},
      {{P::InputText{"a"}, P::OutputText{""}}, "a\n"},
      {{P::InputImage{"u"}, P::InputImage{"v"}}, ""},
      {{}, ""},
      {{P::OutputText{"line1\nline2"}, P::InputText{"c"}}, "line1\nline2\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvane::events::ContentPart::flatten_text(c.parts), c.text);
}

// A page is the last tail items before end. End is first limited to the thread's size, and tail
// then to that end, so start is end minus tail and never falls below 0. With 5 items, end 4 and
// tail 2, the page starts at 2 and holds items 2 and 3. Without a tail it starts at 0, and without
// an end it runs to the last item.
TEST(ThreadPage, CutTable) {
  std::vector<korvane::events::ThreadItem> thread;
  // Each item carries its own index as its kind, so a page cut one place off compares unequal.
  for (int i = 0; i < 5; ++i) thread.push_back(korvane::events::ThreadItem::Other{std::to_string(i), nullptr, std::nullopt});
  using O = std::optional<std::uint64_t>;
  struct Case {
    // How many items from the front of the shared thread this row's thread has, either 0 or 5.
    std::size_t size;
    // An empty optional means the bound was not asked for, which differs from 0: tail 0 gives an
    // empty page, no tail gives all items up to the end.
    O end, tail;
    std::uint64_t start;
    std::uint64_t count;
  };
  std::vector<Case> cases = {
      {0, O{3}, O{2}, 0, 0},           // empty thread, whatever is asked
      {0, std::nullopt, std::nullopt, 0, 0},
      {5, std::nullopt, std::nullopt, 0, 5},  // everything
      {5, O{9}, std::nullopt, 0, 5},   // end beyond the last item
      {5, O{4}, std::nullopt, 0, 4},
      {5, O{4}, O{2}, 2, 2},
      {5, O{2}, O{3}, 0, 2},           // tail larger than the end
      {5, O{3}, O{3}, 0, 3},
      {5, O{3}, O{0}, 3, 0},           // tail 0: nothing, start at the end
      {5, std::nullopt, O{2}, 3, 2},
      {5, O{0}, O{1}, 0, 0},
  };
  for (const auto& c : cases) {
    // Iterator offsets are signed, hence the cast from size_t.
    std::vector<korvane::events::ThreadItem> items(thread.begin(), thread.begin() + static_cast<std::ptrdiff_t>(c.size));
    korvane::events::ThreadPage page = korvane::events::ThreadPage::cut(items, c.end, c.tail);
    // 99 stands for an absent bound in the failure output; no row uses it as a real one.
    SCOPED_TRACE(testing::Message() << "size " << c.size << " end " << c.end.value_or(99) << " tail "
                                    << c.tail.value_or(99));
    // The total is the size of the whole thread, not of the page, so a reader can tell that more
    // items exist.
    EXPECT_EQ(page.total, c.size);
    EXPECT_EQ(page.start_index, c.start);
    // Has to stop the test on a mismatch, because the loop below indexes the thread by the page's
    // size and could run past its end.
    ASSERT_EQ(page.items.size(), c.count);
    for (std::size_t i = 0; i < page.items.size(); ++i) EXPECT_EQ(page.items[i], thread[c.start + i]);
  }
  // End 2 and tail 1 give start 1, so the page holds just the item of kind "1", while the total
  // stays 5.
  korvane::events::ThreadPage page = korvane::events::ThreadPage::cut(thread, 2, 1);
  EXPECT_EQ(json::dump(json::to_value(page)),
            R"({"items":[{"kind":"1","payload":null,"type":"other"}],"start_index":1,"total":5})");
}

// Dates are compared as strings, newest first, which works because ISO dates sort by time when
// compared byte by byte.
TEST(ThreadInfo, SortNewestFirstWithMissingLastAndStableTies) {
  auto info = [](std::string id, std::optional<std::string> updated) {
    korvane::events::ThreadInfo t;
    t.id = std::move(id);
    t.updated_at = std::move(updated);
    return t;
  };
  // b and d share a date, and a and e have none, so both pairs show whether ties keep their input
  // order. The date of f is two bytes, both above 0x7F, which would sort below the digits if
  // compared as signed characters.
  std::vector<korvane::events::ThreadInfo> list = {info("a", std::nullopt), info("b", "2026-01-01"), info("c", "2026-03-01"),
                                  info("d", "2026-01-01"), info("e", std::nullopt), info("f", "\xC3\xA9")};
  korvane::events::sort_threads_newest_first(list);
  std::string order;
  for (const auto& t : list) order += t.id;
  // A byte >= 0x80 sorts above ASCII digits.
  EXPECT_EQ(order, "fcbdae");
}

// Only group_key disappears when absent. Severity and promote are written even at their defaults.
TEST(DisplayHint, WriterLeavesOutAbsentGroupKey) {
  korvane::events::DisplayHint h;
  h.layer = korvane::events::DisplayLayer::primary;
  h.summary = "\U0001F464 hi";
  EXPECT_EQ(json::to_text(h), R"({"layer":"primary","severity":"info","summary":"👤 hi","promote":false})");
  h.group_key = "bash";
  h.severity = korvane::events::Severity::error;
  h.promote = true;
  EXPECT_EQ(json::to_text(h),
            R"({"layer":"primary","severity":"error","summary":"👤 hi","group_key":"bash","promote":true})");
  // The value form sorts its keys, so group_key moves to the front, while the text form above
  // keeps layer first.
  EXPECT_EQ(json::dump(json::to_value(h)),
            R"({"group_key":"bash","layer":"primary","promote":true,"severity":"error","summary":"👤 hi"})");
}

// No key is required: an empty object reads as activity, info, an empty summary, no group and no
// promotion.
TEST(DisplayHint, ReaderDefaultsAndErrors) {
  auto empty = json::from_text<korvane::events::DisplayHint>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->layer, korvane::events::DisplayLayer::activity);
  EXPECT_EQ(empty->severity, korvane::events::Severity::info);
  EXPECT_EQ(empty->summary, "");
  EXPECT_FALSE(empty->group_key);
  EXPECT_FALSE(empty->promote);

  // The keys come in reverse of the written order with an unknown one added, so reading must
  // depend on neither.
  auto full = json::from_text<korvane::events::DisplayHint>(
      R"({"promote":true,"group_key":"g","summary":"s","severity":"warn","layer":"trace","x":[1]})");
  ASSERT_TRUE(full);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ(*full, (korvane::events::DisplayHint{korvane::events::DisplayLayer::trace, korvane::events::Severity::warn, "s", "g", true}));

  struct Case {
    std::string text;
    std::string error;
  };
  // Leaving a key out is fine, but giving it twice is not, even with the same value both times, as
  // the layer row shows.
  std::vector<Case> bad = {
      {R"({"summary":"a","summary":"b"})", "duplicate field `summary`"},
      {R"({"layer":"trace","layer":"trace"})", "duplicate field `layer`"},
      {R"({"layer":"main"})", "unknown variant `main`, expected one of `primary`, `activity`, `trace`"},
      {R"({"severity":"fatal"})", "unknown variant `fatal`, expected one of `info`, `warn`, `error`"},
      {R"({"promote":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : bad) {
    auto r = json::from_text<korvane::events::DisplayHint>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// The hint sits in the same object as the item's own keys, so the reader has to take display out
// and hand the remaining keys to the item.
TEST(EnvelopedThreadItem, FlatObjectWithDisplayLast) {
  korvane::events::EnvelopedThreadItem e;
  e.item = Call{"Bash", json::Value{{"command", "ls"}}, "c1", "t"};
  e.display = korvane::events::DisplayHint{korvane::events::DisplayLayer::activity, korvane::events::Severity::info, "▸ Bash · ls", "bash", false};
  const std::string text =
      R"({"type":"function_call","name":"Bash","arguments":{"command":"ls"},"call_id":"c1","at":"t",)"
      R"("display":{"layer":"activity","severity":"info","summary":"▸ Bash · ls","group_key":"bash","promote":false}})";
  EXPECT_EQ(json::to_text(e), text);
  EXPECT_EQ(json::to_value(e), json::Value::parse(text));
  auto back = json::from_text<korvane::events::EnvelopedThreadItem>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, e);

  // "display" may come anywhere, and its keys may all be missing.
  auto loose = json::from_text<korvane::events::EnvelopedThreadItem>(R"({"display":{},"kind":"k","payload":1,"type":"other"})");
  ASSERT_TRUE(loose);
  // The Other value is wrapped in a ThreadItem so that both sides of the comparison have the same
  // type.
  EXPECT_EQ(loose->item, korvane::events::ThreadItem(korvane::events::ThreadItem::Other{"k", 1, std::nullopt}));
  // An empty display object counts as present and yields the default hint; leaving the key out
  // altogether is an error, as the first row below shows.
  EXPECT_EQ(loose->display, korvane::events::DisplayHint{});

  struct Case {
    std::string text;
    std::string error;
  };
  // Errors from inside the item or the hint come through unchanged, without naming the envelope
  // they were found in.
  std::vector<Case> bad = {
      {R"({"type":"other","kind":"k","payload":1})", "missing field `display`"},
      {R"({"type":"other","kind":"k","payload":1,"display":{},"display":{}})", "duplicate field `display`"},
      {R"({"type":"other","kind":"k","display":{}})", "missing field `payload`"},
      {R"({"type":"other","kind":"k","payload":1,"display":{"layer":"x"}})",
       "unknown variant `x`, expected one of `primary`, `activity`, `trace`"},
      {R"({"type":"other","kind":"k","payload":1,"display":{"group_key":"a","group_key":"b"}})",
       "duplicate field `group_key`"},
  };
  for (const auto& c : bad) {
    auto r = json::from_text<korvane::events::EnvelopedThreadItem>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// The two offsets are not set here and are still written, as 0.
TEST(ThreadDelta, ValueAndTextForms) {
  korvane::events::ThreadDelta d;
  d.thread_id = "th";
  d.identity = korvane::events::ThreadIdentity{"fallback", 0};
  d.reset = true;
  EXPECT_EQ(json::to_text(d),
            R"({"thread_id":"th","identity":{"fingerprint":"fallback","size":0},"from_offset":0,"new_offset":0,)"
            R"("items":[],"reset":true})");
  json::Value v = json::to_value(d);
  // An empty list must be written as [] and not as null, so the kind is checked apart from the
  // emptiness.
  ASSERT_TRUE(v["items"].is_array());
  EXPECT_TRUE(v["items"].empty());
  EXPECT_EQ(json::dump(v),
            R"({"from_offset":0,"identity":{"fingerprint":"fallback","size":0},"items":[],"new_offset":0,)"
            R"("reset":true,"thread_id":"th"})");
}

// The names are the exact lower-case words, with an underscore in rate_limited. Reading is
// case-sensitive, so "Waiting" is refused.
TEST(ThreadStatus, NamesAndReader) {
  EXPECT_EQ(json::to_text(std::vector<korvane::events::ThreadStatus>{korvane::events::ThreadStatus::thinking, korvane::events::ThreadStatus::executing,
                                                    korvane::events::ThreadStatus::waiting, korvane::events::ThreadStatus::rate_limited,
                                                    korvane::events::ThreadStatus::done}),
            R"(["thinking","executing","waiting","rate_limited","done"])");
  auto bad = json::from_text<korvane::events::ThreadStatus>(R"("Waiting")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown variant `Waiting`, expected one of `thinking`, `executing`, `waiting`, `rate_limited`, `done`");
}

// Follows enveloped items through a whole session event: built, written, read and written again.
TEST(ExternalThreadDeltaEvent, CarriesEnvelopedItemsThroughTheEventLogForm) {
  korvane::events::ExternalThreadDelta ev;
  ev.session_id = "s";
  ev.runtime_kind = "codex";
  ev.thread_id = "th";
  ev.identity = korvane::events::ThreadIdentity{"fallback", 0};
  // wrap() derives the hint from the item itself. For this user message that gives the primary
  // layer and a summary made of the person sign and the text, as the expected text below spells
  // out.
  ev.items = {korvane::events::EnvelopedThreadItem::wrap(Msg{"user", {korvane::events::ContentPart::InputText{"hi"}}, "t0"}),
              korvane::events::EnvelopedThreadItem::wrap(Out{"c", "error: boom", std::nullopt})};
  ev.reset = true;
  ev.at = "t";
  korvane::events::SessionEvent e = ev;
  std::string text = e.to_text();
  EXPECT_NE(text.find(R"("items":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}],)"
                      R"("at":"t0","display":{"layer":"primary","severity":"info","summary":"👤 hi","promote":false}},)"),
            std::string::npos)
      << text;
  auto back = korvane::events::SessionEvent::deserialize(text);
  ASSERT_TRUE(back) << back.error().message();
  // Equality of the events is checked before equality of the text, which shows whether a
  // difference arose in reading or in writing again.
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->to_text(), text);

  // An item without its hint makes the whole event unreadable.
  std::string broken = text;
  auto pos = broken.find(R"(,"display":{"layer":"primary")");
  // Without a match, erase() would be given npos and throw, so the test has to stop here.
  ASSERT_NE(pos, std::string::npos);
  // Cuts from the comma before "display" through the first closing brace after it; the + 1 takes
  // in that brace. This hint has no nested object and no brace in its summary, so that brace is
  // its own end. What remains is valid JSON, and the read fails for the missing key and not for
  // broken syntax.
  broken.erase(pos, broken.find('}', pos) - pos + 1);
  auto r = korvane::events::SessionEvent::deserialize(broken);
  ASSERT_FALSE(r) << broken;
  EXPECT_EQ(r.error().message(), "missing field `display`");
}

}  // namespace
}  // namespace korvane::events
