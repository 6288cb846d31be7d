// Variations of a JSON text for differential tests of readers. For every
// object in the text: each member removed, repeated (with its own and with
// another value), moved to the front and to the back, and its value replaced
// by values of other types and numbers at the edges of the integer types; the
// members reversed. Then every prefix of the text, and seeded random edits
// (tokens, bad escapes, bad UTF-8, deep nesting inserted; bytes deleted).
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace korvane::test {

struct JsonObjectSpan {
  std::size_t begin = 0, end = 0;  // the object's text, braces included
  struct Member {
    std::string key;                // decoded
    std::size_t value_begin = 0, value_end = 0;
  };
  std::vector<Member> members;
};

// The objects of a valid text, innermost first. Empty when the text is no
// valid JSON.
inline bool collect_objects(json::TextReader& r, std::vector<JsonObjectSpan>& out) {
  json::Kind kind;
  if (!r.next_kind(kind)) return false;
  if (kind == json::Kind::Object) {
    JsonObjectSpan span;
    span.begin = r.offset();
    if (!r.begin_object()) return false;
    bool first = true, more = false;
    std::string_view key;
    while (true) {
      if (!r.next_key(first, key, more)) return false;
      if (!more) break;
      JsonObjectSpan::Member m;
      m.key = std::string(key);
      m.value_begin = r.offset();
      if (!collect_objects(r, out)) return false;
      m.value_end = r.offset();
      span.members.push_back(std::move(m));
    }
    span.end = r.offset();
    out.push_back(std::move(span));
    return true;
  }
  if (kind == json::Kind::Array) {
    if (!r.begin_array()) return false;
    bool first = true, more = false;
    while (true) {
      if (!r.next_item(first, more)) return false;
      if (!more) return true;
      if (!collect_objects(r, out)) return false;
    }
  }
  return r.skip_value();
}

// Values put in place of a member's value: other types, integer edges,
// strings near the enumerations' names, nesting at and past the limit.
inline std::vector<std::string> replacement_values() {
  return {
      "null", "true", "false", "0", "-0", "-1", "1.5", "1e2", "-1e-400", "255", "256",
      "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
      "9223372036854775808", "18446744073709551615", "18446744073709551616", "1e400",
      "\"\"", "\"x\"", "\"done\"", "\"danger\"", "\"stdout\"", "\"\\u00e9\\ud83d\\ude00\"", "[]", "[1,\"a\"]",
      "{}", "{\"a\":1,\"a\":2}", "{\"id\":\"a\",\"label\":\"b\",\"kind\":\"safe\"}",
      std::string(127, '[') + std::string(127, ']'), std::string(130, '[') + std::string(130, ']'),
  };
}

inline std::string rebuild_object(std::string_view text, const std::vector<JsonObjectSpan::Member>& members,
                                  const std::vector<std::pair<std::size_t, std::string>>& order) {
  // `order`: member index and a replacement value (empty: the member's own).
  std::string out = "{";
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) out += ',';
    const auto& m = members[order[i].first];
    json::append_escaped(out, m.key);
    out += ':';
    if (order[i].second.empty()) out += text.substr(m.value_begin, m.value_end - m.value_begin);
    else out += order[i].second;
  }
  out += '}';
  return out;
}

inline std::vector<std::string> json_mutations(std::string_view text, std::size_t random_edits,
                                               std::uint32_t seed) {
  std::vector<std::string> out;
  std::vector<JsonObjectSpan> objects;
  {
    json::TextReader r(text);
    if (!collect_objects(r, objects) || !r.finish()) objects.clear();
  }
  const auto values = replacement_values();
  for (const auto& obj : objects) {
    const std::string before(text.substr(0, obj.begin));
    const std::string after(text.substr(obj.end));
    auto emit = [&](const std::vector<std::pair<std::size_t, std::string>>& order) {
      out.push_back(before + rebuild_object(text, obj.members, order) + after);
    };
    const std::size_t n = obj.members.size();
    std::vector<std::pair<std::size_t, std::string>> all;
    for (std::size_t i = 0; i < n; ++i) all.emplace_back(i, std::string());
    emit({});
    auto reversed = all;
    std::reverse(reversed.begin(), reversed.end());
    emit(reversed);
    for (std::size_t i = 0; i < n; ++i) {
      auto removed = all;
      removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
      emit(removed);
      auto repeated = all;
      repeated.emplace_back(i, std::string());
      emit(repeated);
      auto repeated_other = all;
      repeated_other.emplace_back(i, "null");
      emit(repeated_other);
      auto front = removed;
      front.insert(front.begin(), all[i]);
      emit(front);
      auto back = removed;
      back.push_back(all[i]);
      emit(back);
      for (const auto& v : values) {
        auto replaced = all;
        replaced[i].second = v;
        emit(replaced);
      }
    }
  }
  for (std::size_t len = 0; len < text.size(); ++len) out.emplace_back(text.substr(0, len));

  static const std::vector<std::string> tokens = {
      "\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\n", "\r\n", "null", "true", "-", "0", "1e400", "01",
      "\\q", "\\u12", "\\ud800", "\\udc00", "\\ud800\\u0041", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\x01", "\"type\":\"stdout\",", "\"type\":1,", "\"session_id\":\"x\",", "\"at\":null,",
      "{\"a\":", std::string(129, '['), "x",
  };
  std::mt19937 rng(seed);  // fixed seed: the same inputs on every run
  for (std::size_t e = 0; e < random_edits && !text.empty(); ++e) {
    std::string s(text);
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !s.empty(); ++k) {
      std::size_t pos = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(pos, tokens[rng() % tokens.size()]); break;
        case 1: s.erase(std::min(pos, s.size() - 1), 1 + rng() % 3); break;
        default:
          if (pos < s.size()) s.replace(pos, 1, tokens[rng() % tokens.size()]);
          break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace korvane::test
