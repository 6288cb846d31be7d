#include "agents/parser.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

namespace korvane::agents {

namespace {

// Every marker and phrase below is lower-case ASCII. Matching them against an
// ASCII-folded line gives the same answers as against the line's full Unicode
// lower-case form: the only other characters whose lower case holds an ASCII
// letter are KELVIN SIGN (to "k", in none of the phrases) and CAPITAL I WITH
// DOT ABOVE (to "i" plus a combining dot, which no phrase can match). Folding
// in place of copying keeps the parser free of allocations and byte-safe on
// lines that are not valid UTF-8.
constexpr unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Whether `hay`, ASCII-folded, contains `needle` (lower case) at `at`.
bool folded_at(std::string_view hay, std::size_t at, std::string_view needle) {
  if (hay.size() - at < needle.size()) return false;
  for (std::size_t j = 0; j < needle.size(); ++j) {
    if (fold(static_cast<unsigned char>(hay[at + j])) != static_cast<unsigned char>(needle[j])) return false;
  }
  return true;
}

// A set of lower-case needles searched for in one pass: a table says which
// needles start with each byte, so each position of the line costs one lookup.
template <std::size_t N>
struct NeedleSet {
  std::array<std::string_view, N> needles;
  std::array<std::uint16_t, 256> starts{};

  constexpr explicit NeedleSet(std::array<std::string_view, N> n) : needles(n) {
    static_assert(N <= 16);
    for (std::size_t i = 0; i < N; ++i) {
      const auto c = static_cast<unsigned char>(needles[i][0]);
      if (starts[c] == 0) firsts[first_count++] = c;
      starts[c] = static_cast<std::uint16_t>(starts[c] | (1u << i));
    }
  }

  bool found_in(std::string_view hay) const {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, only the places where a needle may start
    // are looked at: in most output (numbers, paths, build lines) few do.
    // A letter matches in either case through `| 0x20`, which may let other
    // bytes through (looked at as below, they match nothing).
    for (; hay.size() - i >= 16; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
      const __m128i lower = _mm_or_si128(block, _mm_set1_epi8(0x20));
      __m128i hit = _mm_setzero_si128();
      for (std::size_t f = 0; f < first_count; ++f) {
        const char c = static_cast<char>(firsts[f]);
        const bool letter = c >= 'a' && c <= 'z';
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(letter ? lower : block, _mm_set1_epi8(c)));
      }
      for (unsigned places = static_cast<unsigned>(_mm_movemask_epi8(hit)); places != 0; places &= places - 1) {
        if (found_at(hay, i + static_cast<std::size_t>(__builtin_ctz(places)))) return true;
      }
    }
#endif
    for (; i < hay.size(); ++i) {
      if (found_at(hay, i)) return true;
    }
    return false;
  }

 private:
  // Whether a needle starts at `at`.
  bool found_at(std::string_view hay, std::size_t at) const {
    unsigned mask = starts[fold(static_cast<unsigned char>(hay[at]))];
    while (mask != 0) {
      const int k = __builtin_ctz(mask);
      mask &= mask - 1;
      if (folded_at(hay, at, needles[static_cast<std::size_t>(k)])) return true;
    }
    return false;
  }

  // The needles' first bytes, each once.
  std::array<unsigned char, N> firsts{};
  std::size_t first_count = 0;
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

constexpr NeedleSet<4> kYesNoMarkers(std::array<std::string_view, 4>{"(y/n)", "[y/n]", "(yes/no)", "[yes/no]"});

// Tried in this order; with plain substring matching the order does not change
// the answer.
constexpr NeedleSet<9> kPromptPhrases(std::array<std::string_view, 9>{
    "press enter", "continue?", "confirm", "approve", "permission", "waiting for input", "select one", "[y/n]",
    "(y/n)"});

// Every marker and phrase of the two checks above, in one set: a line that
// holds none of them can only be a prompt by its final '?'.
constexpr NeedleSet<11> kAnyNeedle(std::array<std::string_view, 11>{
    "(y/n)", "[y/n]", "(yes/no)", "[yes/no]", "press enter", "continue?", "confirm", "approve", "permission",
    "waiting for input", "select one"});

constexpr bool fits_longest(const auto& set) {
  for (std::string_view needle : set.needles) {
    if (needle.size() > kLongestPromptText) return false;
  }
  return true;
}
static_assert(fits_longest(kYesNoMarkers) && fits_longest(kPromptPhrases) && fits_longest(kAnyNeedle),
              "kLongestPromptText must hold the longest marker and phrase");

// Length of the Unicode White_Space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t back) { return static_cast<unsigned char>(s[s.size() - back]); };
  const unsigned char c = b(1);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && b(2) == 0xc2 && (c == 0x85 || c == 0xa0)) return 2;  // U+0085, U+00A0
  if (s.size() >= 3) {
    const unsigned char a = b(3), m = b(2);
    if (a == 0xe1 && m == 0x9a && c == 0x80) return 3;                                    // U+1680
    if (a == 0xe2 && m == 0x80 && ((c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf)) return 3;
    if (a == 0xe2 && m == 0x81 && c == 0x9f) return 3;                                    // U+205F
    if (a == 0xe3 && m == 0x80 && c == 0x80) return 3;                                    // U+3000
  }
  return 0;
}

std::string_view trim_end(std::string_view s) {
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// The last member with this key (a repeated key: the last one counts).
const json::Node* member(const json::Node& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace

bool is_blank_text(std::string_view text) { return trim_end(text).empty(); }

std::optional<std::vector<events::ApprovalOption>> detect_yn_prompt(std::string_view line) {
  if (!kYesNoMarkers.found_in(line)) return std::nullopt;

  // The long-form ids only when the long marker is there as received.
  const bool long_form = contains(line, "(yes/no)") || contains(line, "[yes/no]");
  const bool cap_y = contains(line, "Y");
  const bool cap_n = contains(line, "N");
  std::vector<events::ApprovalOption> options;
  options.reserve(2);
  options.push_back({long_form ? "yes" : "y", "Yes", cap_y ? events::ApprovalKind::primary : events::ApprovalKind::safe});
  options.push_back({long_form ? "no" : "n", "No", (cap_n && !cap_y) ? events::ApprovalKind::primary : events::ApprovalKind::safe});
  return options;
}

bool looks_like_interactive_prompt(std::string_view line) {
  const std::string_view end = trim_end(line);
  if (!end.empty() && end.back() == '?') return true;
  // Phrases never start or end with whitespace, so searching the untrimmed
  // line finds exactly what searching the trimmed one would.
  return kPromptPhrases.found_in(line);
}

std::vector<SessionEventPartial> default_parse_line(OutputStream, std::string_view line) {
  std::vector<SessionEventPartial> out;
  // Most lines hold no marker and no phrase: one pass over them answers both
  // checks.
  if (!kAnyNeedle.found_in(line)) {
    const std::string_view end = trim_end(line);
    if (!end.empty() && end.back() == '?') out.emplace_back(SessionEventPartial::WaitingForInput{std::string(line)});
    return out;
  }
  if (auto options = detect_yn_prompt(line)) {
    out.emplace_back(SessionEventPartial::ApprovalRequested{std::string(kShellYesNoKind), std::string(line),
                                                            std::move(*options)});
  }
  if (looks_like_interactive_prompt(line)) {
    out.emplace_back(SessionEventPartial::WaitingForInput{std::string(line)});
  }
  return out;
}

bool default_lines_yield_nothing(std::string_view text) {
  // A line yields something only with a marker or a phrase in it, or with a
  // '?' at its end.
  return text.find('?') == std::string_view::npos && !kAnyNeedle.found_in(text);
}

namespace {

namespace dom = simdjson::dom;

// Lines longer than this are read by the strict layer alone, so what each
// thread keeps for the fast reader stays small.
constexpr std::size_t kFastLineLimit = 64 * 1024;
// One less than the strict layer's limit: whatever the fast reader takes,
// the strict layer takes too; at the limit, the strict layer decides.
constexpr std::size_t kFastMaxDepth = json::kMaxDepth - 1;

// The last member of each of `keys`, as `member` above, in one pass; false
// when `value` is not an object.
template <std::size_t N>
bool last_members(dom::element value, const std::array<std::string_view, N>& keys,
                  std::array<std::optional<dom::element>, N>& found) {
  dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair field : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) found[i] = field.value;
    }
  }
  return true;
}

std::optional<std::string_view> string_of(const std::optional<dom::element>& value) {
  std::string_view text;
  if (!value || value->get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

// The tree of a value in the strict layer's forms: integers from zero up are
// unsigned, negative ones signed; in an object the last of a repeated key
// counts.
json::Value tree_of(dom::element value) {
  switch (value.type()) {
    case dom::element_type::ARRAY: {
      json::Value out = json::Value::array();
      for (dom::element item : dom::array(value)) out.push_back(tree_of(item));
      return out;
    }
    case dom::element_type::OBJECT: {
      json::Value out = json::Value::object();
      for (dom::key_value_pair field : dom::object(value)) out[std::string(field.key)] = tree_of(field.value);
      return out;
    }
    case dom::element_type::INT64: {
      const std::int64_t i = int64_t(value);
      return i < 0 ? json::Value(i) : json::Value(static_cast<std::uint64_t>(i));
    }
    case dom::element_type::UINT64: return json::Value(uint64_t(value));
    case dom::element_type::DOUBLE: return json::Value(double(value));
    case dom::element_type::STRING: return json::Value(std::string(std::string_view(value)));
    case dom::element_type::BOOL: return json::Value(bool(value));
    case dom::element_type::NULL_VALUE: break;
  }
  return json::Value(nullptr);
}

// The Claude line read with simdjson: the same answer as the strict reading
// below, or nothing where simdjson refuses the line (bad text, but also
// integers beyond 64 bits, which the strict layer reads as floating point);
// the strict reading decides then.
std::optional<std::vector<SessionEventPartial>> claude_parse_fast(OutputStream stream, std::string_view line) {
  if (line.size() > kFastLineLimit) return std::nullopt;
  struct Reader {
    dom::parser parser{kFastLineLimit};
    std::string padded;
    // Room grows with the longest line read so far; the depth limit stays.
    bool ready = parser.allocate(4096, kFastMaxDepth) == simdjson::SUCCESS;
  };
  thread_local Reader reader;
  if (!reader.ready) return std::nullopt;
  reader.padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(reader.padded.data(), line.data(), line.size());
  dom::element doc;
  if (reader.parser.parse(reader.padded.data(), line.size(), false).get(doc) != simdjson::SUCCESS) return std::nullopt;

  constexpr std::array<std::string_view, 2> kRecord{"type", "message"};
  std::array<std::optional<dom::element>, 2> record;
  (void)last_members(doc, kRecord, record);
  const auto type = string_of(record[0]);
  if (!type) return default_parse_line(stream, line);
  if (*type != "user" && *type != "assistant") return std::vector<SessionEventPartial>{};

  constexpr std::array<std::string_view, 1> kMessage{"content"};
  std::array<std::optional<dom::element>, 1> message;
  dom::array items;
  if (!record[1] || !last_members(*record[1], kMessage, message) || !message[0] ||
      message[0]->get(items) != simdjson::SUCCESS) {
    return default_parse_line(stream, line);
  }

  std::vector<SessionEventPartial> out;
  constexpr std::array<std::string_view, 3> kElement{"type", "name", "input"};
  for (dom::element element : items) {
    std::array<std::optional<dom::element>, 3> parts;
    if (!last_members(element, kElement, parts)) continue;
    const auto etype = string_of(parts[0]);
    if (!etype || *etype != "tool_use") continue;
    const auto name = string_of(parts[1]);
    if (!name || name->empty()) continue;
    out.emplace_back(SessionEventPartial::ToolCall{std::string(*name), parts[2] ? tree_of(*parts[2]) : json::Value(nullptr)});
  }
  return out;
}

}  // namespace

std::vector<SessionEventPartial> claude_parse_line(OutputStream stream, std::string_view line) {
  if (line.empty() || line.front() != '{') return default_parse_line(stream, line);
  if (auto fast = claude_parse_fast(stream, line)) return std::move(*fast);
  return claude_parse_line_strict(stream, line);
}

std::vector<SessionEventPartial> claude_parse_line_strict(OutputStream stream, std::string_view line) {
  if (line.empty() || line.front() != '{') return default_parse_line(stream, line);
  auto doc = json::parse(line);
  if (!doc) return default_parse_line(stream, line);

  const json::Node* type = member(*doc, "type");
  if (type == nullptr || type->kind != json::Kind::String) return default_parse_line(stream, line);
  if (type->text != "user" && type->text != "assistant") return {};

  const json::Node* message = member(*doc, "message");
  const json::Node* content = message ? member(*message, "content") : nullptr;
  if (content == nullptr || content->kind != json::Kind::Array) return default_parse_line(stream, line);

  std::vector<SessionEventPartial> out;
  for (const auto& element : content->items) {
    const json::Node* etype = member(element, "type");
    if (etype == nullptr || etype->kind != json::Kind::String || etype->text != "tool_use") continue;
    const json::Node* name = member(element, "name");
    if (name == nullptr || name->kind != json::Kind::String || name->text.empty()) continue;
    const json::Node* input = member(element, "input");
    out.emplace_back(SessionEventPartial::ToolCall{std::string(name->text), input ? json::to_tree(*input) : json::Value(nullptr)});
  }
  return out;
}

}  // namespace korvane::agents
