// Records read straight from their text give what reading through the parsed
// tree gives, for every kind of field the record layer knows.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_seq.hpp"
#include "support/json_mutations.hpp"
#include "support/number_cases.hpp"

namespace korvane::json {
namespace {

// The enumerators stand in the same order as their names in EnumNames below, where "safe" is
// names[1]. A new enumerator needs its name at the same index.
enum class Mode { fast, safe, slow };

// Read by a codec of its own (no text decoder): fed the parsed tree.
struct Pair {
  static constexpr std::string_view struct_name = "Pair";
  std::string a;
  std::optional<std::int8_t> b;
  bool operator==(const Pair&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    // kBase gives a Pair as the array ["p",-5], without keys, so the order of these calls decides
    // which element goes where: "p" to a, -5 to b.
    f("a", s.a);
    f("b", s.b);
  }
};

struct Inner {
  std::string name;
  std::optional<std::uint32_t> count;
  bool operator==(const Inner&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("count", s.count);
  }
};

struct Everything {
  std::string id;
  bool flag = false;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double real = 0;
  Mode mode = Mode::fast;
  std::optional<std::string> note;
  std::vector<Inner> inners;
  std::map<std::string, std::uint32_t> counts;
  Value any;
  std::optional<Pair> pair;
  std::string later = "kept";
  // Written out by hand, unlike the defaulted comparisons above: a field added to the struct must
  // be added here too, or a difference in it between the two readers goes unseen.
  bool operator==(const Everything& o) const {
    // Doubles compared by their bits, so -0.0 and 0.0 differ.
    return id == o.id && flag == o.flag && i8 == o.i8 && i16 == o.i16 && i32 == o.i32 && i64 == o.i64 &&
           u8 == o.u8 && u16 == o.u16 && u32 == o.u32 && u64 == o.u64 &&
           std::signbit(real) == std::signbit(o.real) && real == o.real &&
           mode == o.mode && note == o.note && inners == o.inners && counts == o.counts && any == o.any &&
           pair == o.pair && later == o.later;
  }
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("flag", s.flag);
    f("i8", s.i8);
    f("i16", s.i16);
    f("i32", s.i32);
    f("i64", s.i64);
    f("u8", s.u8);
    f("u16", s.u16);
    f("u32", s.u32);
    f("u64", s.u64);
    f("real", s.real);
    f("mode", s.mode);
    f("note", s.note);
    f("inners", s.inners, json::defaulted);
    f("counts", s.counts, json::defaulted);
    f("any", s.any);
    f("pair", s.pair);
    // kBase has no "later" key. The defaulted mark lets it be missing and leaves the initial
    // "kept" in place.
    f("later", s.later, json::defaulted);
  }
};

// Reads the text both ways and demands the same outcome: equal records, or equal error chains. The
// counters tell the caller how many texts went each way. A failed ASSERT returns from this helper
// only, not from the test that called it.
void expect_same(const std::string& text, std::size_t& read, std::size_t& refused) {
  auto a = from_text<Everything>(text);
  auto b = from_text_via_tree<Everything>(text);
  ASSERT_EQ(a.has_value(), b.has_value()) << "input: " << text << "\n  direct: "
                                          << (a ? std::string("ok") : a.error().chain())
                                          << "\n  via tree: " << (b ? std::string("ok") : b.error().chain());
  if (a) {
    EXPECT_TRUE(*a == *b) << "input: " << text;
    ++read;
  } else {
    EXPECT_EQ(a.error().chain(), b.error().chain()) << "input: " << text;
    ++refused;
  }
}

const std::string kBase =
    R"({"id":"x\u00e9\n","flag":true,"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808,)"
    R"("u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"real":-0.0,"mode":"safe","note":null,)"
    R"("inners":[{"name":"a","count":1},{"name":"b","count":null,"extra":[1,{"x":{}}]}],"counts":{"k":1,"k":2},)"
    R"("any":{"z":[1,-1,1.5,"s",null,true,{}],"a":{"a":1,"a":2}},"pair":["p",-5]})";

}  // namespace
}  // namespace korvane::json

// Declared outside the unnamed namespace, because a specialisation must stand in a namespace that
// encloses its template.
template <>
struct korvane::json::EnumNames<korvane::json::Mode> {
  static constexpr std::array<std::string_view, 3> names = {"fast", "safe", "slow"};
};

namespace korvane::json {
namespace {

TEST(TextReader, EveryFieldKindReadsAsThroughTheTree) {
  auto direct = from_text<Everything>(kBase);
  ASSERT_TRUE(direct) << direct.error().chain();
  EXPECT_EQ(direct->id, "xé\n");
  EXPECT_EQ(direct->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(direct->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(std::signbit(direct->real));
  EXPECT_EQ(direct->mode, Mode::safe);
  // "k" comes twice in counts, as 1 and then 2, and the last one wins. The same holds for "a"
  // inside any.
  EXPECT_EQ(direct->counts.at("k"), 2u);
  EXPECT_EQ(direct->any["a"]["a"], 2);
  ASSERT_TRUE(direct->pair);
  EXPECT_EQ(direct->pair->b, -5);
  EXPECT_EQ(direct->later, "kept");

  std::size_t read = 0, refused = 0;
  for (const auto& text : test::json_mutations(kBase, 3000, 3)) {
    expect_same(text, read, refused);
    // Stops at the first text on which one reader succeeds and the other fails, since the ASSERT
    // in expect_same cannot end this loop.
    if (HasFatalFailure()) return;
  }
  // Guards against a run that proves nothing: the mutations must yield plenty of texts that read
  // as well as plenty that are refused.
  EXPECT_GT(read, 300u);
  EXPECT_GT(refused, 3000u);
}

TEST(TextReader, NumbersAtTheEdgesReadAsThroughTheTree) {
  std::size_t read = 0, refused = 0;
  for (const auto& c : test::edge_number_cases()) {
    for (const char* field : {"real", "i64", "u64", "u8", "any"}) {
      std::string text = kBase;
      std::string key = std::string("\"") + field + "\":";
      auto at = text.find(key) + key.size();
      // The old number runs from just after the key's colon to the next comma or brace: for "u8"
      // that cuts out 255. The value of "any" has commas inside, so its end is taken from the key
      // that follows it.
      auto end = text.find_first_of(",}", at);
      if (std::string(field) == "any") end = text.find(",\"pair\"");
      text.replace(at, end - at, c.text);
      expect_same(text, read, refused);
      auto direct = from_text<Everything>(text);
      if (!c.value) {
        ASSERT_FALSE(direct) << text;
        // Only the start of the message is compared, as the column depends on the field. A number
        // no double can hold gives this error for integer fields too, ahead of any complaint about
        // the field's type.
        EXPECT_EQ(direct.error().message().rfind("number out of range at line 1 column", 0), 0u);
      } else if (std::string(field) == "real") {
        ASSERT_TRUE(direct) << c.text << ": " << direct.error().chain();
        EXPECT_EQ(direct->real, *c.value) << c.text;
        // The sign needs its own check because -0.0 == 0.0.
        EXPECT_EQ(std::signbit(direct->real), c.negative) << c.text;
      }
    }
  }
  EXPECT_GT(read, 10u);
  EXPECT_GT(refused, 10u);
}

TEST(TextReader, TokensAndDepthAsParseSeesThem) {
  // The reader's own walk: the keys and kinds in order, and the depth limit
  // of `parse` for the reader's skipping too.
  TextReader r(R"( {"a" : [1, "x", {"b": null}], "c": true} )");
  Kind kind;
  ASSERT_TRUE(r.next_kind(kind));
  EXPECT_EQ(kind, Kind::Object);
  ASSERT_TRUE(r.begin_object());
  // Both variables are passed by reference and keep the state of the walk between calls: first
  // starts true and is not touched here again, and more turns false at the closing brace.
  bool first = true, more = false;
  std::string_view key;
  ASSERT_TRUE(r.next_key(first, key, more));
  EXPECT_TRUE(more);
  EXPECT_EQ(key, "a");
  // The value of a key has to be read or skipped before the next call of next_key. This passes
  // over the whole array, with the object nested in it.
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_key(first, key, more));
  EXPECT_EQ(key, "c");
  bool b = false;
  ASSERT_TRUE(r.next_kind(kind));
  EXPECT_EQ(kind, Kind::Bool);
  // next_kind only looks ahead, so the value it reported is still there to be read.
  ASSERT_TRUE(r.read_bool(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.next_key(first, key, more));
  EXPECT_FALSE(more);
  EXPECT_TRUE(r.finish());

  // With a limit of 3, "[[[]]]" is just at the limit and "[[[[]]]]" one level past it. Skipping
  // must agree with parse on both, down to the message.
  for (int depth : {3, 4}) {
    std::string text = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    TextReader skip(text, 3);
    bool ok = skip.skip_value() && skip.finish();
    auto parsed = parse(text, 3);
    EXPECT_EQ(ok, parsed.has_value()) << text;
    if (!ok) {
      EXPECT_EQ(skip.take_error().message(), parsed.error().message());
    }
  }
}

}  // namespace
}  // namespace korvane::json
