/*
 * Checks the JSON layer from end to end: which texts parse and with what message and position, how
 * numbers and strings are stored, how records are read and written, and how the writer escapes and
 * nests. Each record struct describes itself once, in a fields template that passes its keys and
 * members to a callback, and both reading and writing go through that. Error messages are compared
 * whole, so a change of wording or column fails here. Many writer tests parse the output again or
 * compare it with the tree's own dump, so that parser and writer check each other. The tests share
 * no state and may run in any order.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json_seq.hpp"
#include "support/number_cases.hpp"

namespace korvane::json {
namespace {

struct Nested {
  std::string name;
  std::optional<std::uint32_t> count;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("count", s.count);
  }
};

struct Outer {
  std::string id;
  std::int32_t level = 0;
  std::vector<std::string> tags;
  // An optional needs no defaulted mark to be left out: the first case of StrictReading has no
  // "inner" and still reads. When empty it is written as null.
  std::optional<Nested> inner;
  bool flag = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    // The order of these calls is the order of keys in to_text and to_pretty. It also decides
    // which missing field is reported first: {} complains of `id`, not of `level`.
    f("id", s.id);
    f("level", s.level);
    f("tags", s.tags, json::defaulted);
    f("inner", s.inner);
    f("flag", s.flag, json::defaulted);
  }
};

// Columns count from 1. Most errors point at the offending byte, as in "01", where column 2 is the
// digit after the zero, but a number out of range is reported where it starts, so 1e999 gives
// column 1. A cut-off word is reported just past its end: "tru" fills columns 8 to 10 of its line,
// hence 11.
TEST(JsonParse, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1} {\"b\":2}", "trailing characters at line 1 column 9"},
      {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(JsonParse, NumbersAndEscapes) {
  auto r = parse(R"([0, -1, 18446744073709551615, -9223372036854775808, 1.5, 1e2, 18446744073709551616, "\u00e9\ud83d\ude00"])");
  ASSERT_TRUE(r) << r.error().message();
  const auto& items = r->items;
  // An integer without a sign is a Uint and a negative one an Int, and the value sits in the
  // member that goes with its kind: u, i or f.
  EXPECT_EQ(items[0].kind, Kind::Uint);
  EXPECT_EQ(items[1].kind, Kind::Int);
  EXPECT_EQ(items[1].i, -1);
  EXPECT_EQ(items[2].u, 18446744073709551615ULL);
  EXPECT_EQ(items[3].i, INT64_MIN);
  EXPECT_EQ(items[4].kind, Kind::Float);
  EXPECT_EQ(items[5].kind, Kind::Float);
  // 18446744073709551616 is one more than the largest 64-bit unsigned integer. It is not refused
  // but becomes a Float.
  EXPECT_EQ(items[6].kind, Kind::Float);
  EXPECT_EQ(items[7].text, "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, OneRuleForNumbersAtTheEdgesOfADouble) {
  for (const auto& c : test::edge_number_cases()) {
    auto r = parse(c.text);
    // A case without a value is a number too large for a double, which must be refused rather than
    // read as infinity.
    if (!c.value) {
      ASSERT_FALSE(r) << c.text.substr(0, 40);
      EXPECT_EQ(r.error().message(), "number out of range at line 1 column 1");
      continue;
    }
    ASSERT_TRUE(r) << c.text.substr(0, 40) << ": " << r.error().message();
    ASSERT_EQ(r->kind, Kind::Float) << c.text.substr(0, 40);
    EXPECT_EQ(r->f, *c.value) << c.text.substr(0, 40);
    EXPECT_EQ(std::signbit(r->f), c.negative) << c.text.substr(0, 40);
  }
  // The same inside a document, with the position of the number.
  auto r = parse("[0,\n  1" + std::string(309, '0') + "e-0]");
  // The number is a 1 with 309 zeros, so 1e309, and the exponent of -0 leaves it past the largest
  // double of about 1.8e308. It starts after two spaces on the second line, hence column 3.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "number out of range at line 2 column 3");
}

TEST(JsonParse, TreeIsCompact) {
  // Scalars carry no strings or vectors of their own.
  EXPECT_LE(sizeof(Node), 24u);
  std::string text = "[";
  for (int i = 0; i < 200000; ++i) text += i ? ",0" : "0";
  text += "]";
  auto r = parse(text);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->items.size(), 200000u);
  EXPECT_EQ(r->items[199999].kind, Kind::Uint);
  // Allows twice the bare size of the nodes, at most 9,600,000 bytes for nodes of 24, so the arena
  // may have slack but not a second allocation of like size for each scalar.
  EXPECT_LE(r->arena_bytes(), 200000u * 2 * sizeof(Node));
  // Views of a scalar are empty; nodes outlive nothing but their document.
  EXPECT_TRUE(r->items[0].text.empty());
  EXPECT_TRUE(r->items[0].items.empty());
  EXPECT_TRUE(r->items[0].members.empty());

  auto doc = parse(R"({"a":{"b":["x\u00e9",{"c":null}]},"a":1,"k":"v"})");
  ASSERT_TRUE(doc);
  // Moving the document must leave its nodes and their text views valid, so everything below is
  // read through the new owner.
  Document moved = std::move(*doc);
  // The parsed document keeps both members named "a". Here find returns the first, the object,
  // while to_tree lets the last one win and so gives 1.
  ASSERT_EQ(moved.members.size(), 3u);
  EXPECT_EQ(moved.members[0].value.members[0].value.items[0].text, "x\xc3\xa9");
  EXPECT_EQ(moved.find("a")->kind, Kind::Object);
  EXPECT_EQ(moved.find("k")->text, "v");
  EXPECT_EQ(to_tree(moved), Value::parse(R"({"a":1,"k":"v"})"));
}

TEST(JsonParse, DepthLimit) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r);
  // The column is that of the 129th bracket, the first one past the limit.
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
}

// Key order and unknown keys do not matter, but duplicates, missing fields and wrong types do.
// "Invalid type" means the wrong kind of value, "invalid value" the right kind out of range:
// 2147483648 is one past the largest i32 and 4294967296 one past the largest u32.
TEST(JsonRecord, StrictReading) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"id":"a","level":1})", ""},
      {R"({"level":1,"id":"a","unknown":{"x":[1,2]}})", ""},
      {R"({"id":"a"})", "missing field `level`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a","id":"a","level":1})", "duplicate field `id`"},
      {R"({"id":null,"level":1})", "invalid type: null, expected a string"},
      {R"({"id":"a","level":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"id":"a","level":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"a","level":1,"inner":{"name":"n","count":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","level":1,"inner":{"name":"n","count":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","level":1,"inner":{"count":1}})", "missing field `name`"},
      {R"({"id":"a","level":1,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected a map"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Outer>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(JsonRecord, TextFormsKeepDeclaredOrder) {
  Outer o{"x", -3, {"a", "b"}, Nested{"n", std::nullopt}, true};
  EXPECT_EQ(to_text(o), R"({"id":"x","level":-3,"tags":["a","b"],"inner":{"name":"n","count":null},"flag":true})");
  EXPECT_EQ(to_pretty(o),
            "{\n  \"id\": \"x\",\n  \"level\": -3,\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n"
            "  \"inner\": {\n    \"name\": \"n\",\n    \"count\": null\n  },\n  \"flag\": true\n}");
  // An empty list stays on one line as [] even in the pretty form, and fields at their default
  // values are still written.
  Outer empty{"y", 0, {}, std::nullopt, false};
  EXPECT_EQ(to_pretty(empty),
            "{\n  \"id\": \"y\",\n  \"level\": 0,\n  \"tags\": [],\n  \"inner\": null,\n  \"flag\": false\n}");
  // The value form lists keys in byte order.
  EXPECT_EQ(dump(to_value(o)), R"({"flag":true,"id":"x","inner":{"count":null,"name":"n"},"level":-3,"tags":["a","b"]})");
}

TEST(JsonWriter, EscapingAndInvalidUtf8) {
  std::string out;
  // The length is that of the bytes as given, 11. The text holds a backslash followed by an n as
  // well as a real newline, and these must come out differently, as \\n and \n. The lone \xff is
  // not valid UTF-8 and becomes U+FFFD, while \x7f passes unescaped.
  append_escaped(out, std::string("q\"b\\n\n\x01\x7f\xC3\xA9\xff", 11));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\u0001\x7f\xC3\xA9\xEF\xBF\xBD\"");
  // Whatever is written reads back.
  auto r = parse(out);
  // Only that it parses is checked: with \xff replaced, the text read back is no longer the one
  // put in.
  ASSERT_TRUE(r);
}

// Texts that need escapes at every place around the word and sixteen-byte
// steps and the writer's buffer, and empty views, written as the tree writer
// writes them.
// The writer keeps text in a buffer of its own: a whole value is in the
// string as soon as it is complete, while the writer still lives, however
// long the value and its pieces, in either form.
TEST(JsonWriter, AWholeValueIsInTheStringOnceComplete) {
  Value doc = Value::object();
  doc["short"] = "s";
  doc["long"] = std::string(700, 'l');
  doc["list"] = Value::array();
  for (int i = 0; i < 100; ++i) doc["list"].push_back("item " + std::to_string(i));
  doc["n"] = -12;
  doc["x"] = 1.5;
  doc["yes"] = true;
  doc["none"] = nullptr;
  for (bool pretty : {false, true}) {
    std::string out;
    TextWriter w(out, pretty);
    w.value(doc);
    // No flush is called and the writer is still in scope, so the end of the outermost value must
    // itself have moved everything into the string.
    EXPECT_EQ(out, pretty ? dump_pretty(doc) : dump(doc));
    EXPECT_EQ(Value::parse(out), doc);
    // A second value after it, then a bare scalar.
    out.clear();
    // The same writer goes on after its string was emptied from outside. That works only between
    // whole values, when nothing is pending.
    w.begin_array();
    w.integer(1);
    w.string("two");
    w.end_array();
    EXPECT_EQ(out, pretty ? "[\n  1,\n  \"two\"\n]" : "[1,\"two\"]");
    out.clear();
    w.string("alone");
    EXPECT_EQ(out, "\"alone\"");
  }
}

TEST(JsonWriter, EscapesWhereverTheyFallAndEmptyViewsAreEmptyStrings) {
  std::string out;
  // A default string_view has a null data pointer, so the writer has to go by the size alone.
  append_escaped(out, std::string_view{});
  EXPECT_EQ(out, "\"\"");
  out.clear();
  {
    TextWriter w(out);
    w.begin_object();
    w.key(std::string_view{});
    w.string(std::string_view{});
    w.end_object();
  }
  EXPECT_EQ(out, R"({"":""})");
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xC3\xA9", "/"};
  // The lengths lie on and beside multiples of a word and of sixteen bytes, where a step of the
  // scan ends and the remainder is handled separately.
  for (std::size_t length : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 239u, 240u, 241u, 300u, 513u}) {
    for (const auto& special : specials) {
      // Tries each of the first 21 positions, then every 37th (20, 57, 94 and so on), which keeps
      // the long texts affordable.
      for (std::size_t at = 0; at < length; at += (at < 20 ? 1 : 37)) {
        std::string text(length, 'a');
        text.replace(at, 1, special);
        out.clear();
        append_escaped(out, text);
        EXPECT_EQ(out, Value(text).dump()) << length << " " << at;
        std::string record;
        {
          TextWriter w(record);
          w.begin_object();
          w.key("k");
          w.string(text);
          // The text serves as a key as well, since keys need the same escaping. It is never "k",
          // so the two keys do not collide.
          w.key(text);
          w.null();
          w.end_object();
        }
        Value expected = Value::object();
        expected["k"] = text;
        expected[text] = nullptr;
        // Compared after parsing because the writer keeps the order of the calls, while a dumped
        // tree sorts its keys: a text of a's would come before "k".
        EXPECT_EQ(Value::parse(record), expected) << length << " " << at;
      }
    }
  }
  // Plain texts around the writer's chunk and far past it, with more after them.
  for (std::size_t length : {254u, 255u, 256u, 257u, 510u, 511u, 512u, 513u, 4096u, 1u << 20}) {
    const std::string text(length, 'p');
    std::string record;
    {
      TextWriter w(record);
      w.begin_object();
      w.key("a");
      w.string(text);
      w.key("b");
      w.string(text);
      w.key("c");
      // A short piece after the long ones shows that long text and buffered text reach the string
      // in the right order.
      w.integer(7);
      w.end_object();
    }
    EXPECT_EQ(record, R"({"a":")" + text + R"(","b":")" + text + R"(","c":7})") << length;
  }
}

TEST(JsonWriter, CapsNestingSoOutputReadsBack) {
  Value v = Value::array();
  Value* cur = &v;
  // Builds 301 nested arrays, the outer one included. Each array gets just one element, so no
  // later push moves the element that cur points to.
  for (int i = 0; i < 300; ++i) {
    cur->push_back(Value::array());
    cur = &cur->back();
  }
  std::string text = dump(v);
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error().message();
  // The 128 opening brackets take offsets 0 to 127, which puts the null at 128. It stands for the
  // 129th array and all within it, and the result is just deep enough for parse to accept.
  EXPECT_EQ(text.find("null"), 128u);  // 128 levels kept, the 129th is null
}

TEST(JsonWriter, FloatsRoundTripAsFloats) {
  Value v = {{"a", 1.0}, {"b", 0.1}, {"c", -2.5e-10}};
  std::string text = dump(v);
  // 1.0 keeps its ".0": written as 1 it would read back as a Uint and no longer equal the
  // original.
  EXPECT_EQ(text, R"({"a":1.0,"b":0.1,"c":-2.5e-10})");
  auto r = parse(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(to_tree(*r), v);
}

}  // namespace
}  // namespace korvane::json

namespace korvane::json {
namespace {

struct PathRec {
  // PathRec is read by from_text as an array of fields too, so the order in fields is also the
  // order of the elements.
  static constexpr std::string_view struct_name = "PathRec";
  PathOrId path;
  std::optional<PathOrId> id;
  // A plain string, not a PathOrId, so a NUL is allowed here.
  std::string note;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
    f("id", s.id);
    f("note", s.note);
  }
};

struct PathLenient {
  PathOrId path;
  std::vector<PathOrId> more;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("path", s.path);
    f("more", s.more, defaulted);
  }
};

struct PathOuter {
  PathLenient inner;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("inner", s.inner);
  }
};

// A NUL in a path or id is refused naming its field, by every way a record
// is read (the tree and the text, objects and arrays of fields); free text
// keeps it.
TEST(PathOrIdFields, ANulIsRefusedNamingTheFieldWhicheverFormReadsIt) {
  const std::string nul_path = R"({"path":"/tmp/a\u0000.txt","note":"x"})";
  const std::string nul_id = R"(["/ok",  "id\u0000", "x"])";
  for (const auto& r : {from_text<PathRec>(nul_path), from_text_via_tree<PathRec>(nul_path)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "`path` must not contain NUL");
  }
  for (const auto& r : {from_text<PathRec>(nul_id), from_text_via_tree<PathRec>(nul_id)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "`id` must not contain NUL");
  }
  PathLenient lenient;
  auto doc = parse(R"(["/a", ["b", "c\u0000"]])");
  ASSERT_TRUE(doc);
  auto read = read_object_or_fields(*doc, lenient);
  ASSERT_FALSE(read);
  // The NUL is in the second element of the list, but the message names just the field, without an
  // index.
  EXPECT_EQ(read.error().message(), "`more` must not contain NUL");
  // The innermost record names its own field; the outer one passes it on.
  auto nested = from_text<PathOuter>(R"({"inner":{"path":"a\u0000"}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "`path` must not contain NUL");
  // Free text keeps its NUL, and a path without one reads as given.
  auto fine = from_text<PathRec>(R"({"path":"/tmp/a b","note":"a\u0000b"})");
  ASSERT_TRUE(fine) << fine.error().message();
  // The length is needed because a plain literal would end at the NUL.
  EXPECT_EQ(fine->note, std::string("a\0b", 3));
  EXPECT_EQ(fine->path, "/tmp/a b");
  // An `id` missing from the input is written as null, and the NUL goes out as an escape again.
  EXPECT_EQ(to_text(*fine), R"({"path":"/tmp/a b","id":null,"note":"a\u0000b"})");
}

TEST(PathAt, NamesTheKeysAndIndicesThatLeadToAnOffset) {
  const std::string text = R"({"token":"t","args":{"config":{"name":"ab\ud83d"},"items":[1,{"x":"y"}]}})";
  struct Case {
    std::string at;  // the offset is that of this text's first byte
    std::string path;
  } cases[] = {
      {"\"t\"", "token"},        {"\"ab", "args.config.name"}, {"1,", "args.items[0]"},
      {"\"y\"", "args.items[1].x"}, {"{\"token", ""},
  };
  for (const auto& c : cases) {
    // find takes the first match, so each piece must occur first where it is meant: "t" with its
    // closing quote does not match the start of "token". Offset 0 is the root, whose path is
    // empty.
    EXPECT_EQ(path_at(text, text.find(c.at)), c.path) << c.at;
  }
  // The offset 100 lies past the end of these eleven bytes. By then the bracket has opened an
  // array and the quote has begun its first element, hence [0].
  EXPECT_EQ(path_at("not json [\"", 100), "[0]");  // text that is no JSON is read as far as it goes
}

}  // namespace
}  // namespace korvane::json
