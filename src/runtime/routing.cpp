#include "runtime/routing.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

#include "base/json.hpp"

namespace korvane::runtime::routing {

namespace {

struct Keyword {
  std::string_view text;
  int weight;
};

// Checked in this order; the heavier list first.
constexpr std::array<Keyword, 15> kKeywords = {{
    {"architect", 30},
    {"architecture", 30},
    {"refactor across", 30},
    {"redesign", 30},
    {"security audit", 30},
    {"design system", 30},
    {"migration plan", 30},
    {"cross-module", 30},
    {"fix", 15},
    {"bug", 15},
    {"multi-file", 15},
    {"add tests", 15},
    {"implement", 15},
    {"refactor", 15},
    {"integrate", 15},
}};

// Lower-cases ASCII letters only. For matching these keywords that is the
// same as full Unicode lower-casing: the only characters outside ASCII whose
// lower case holds an ASCII letter are the Kelvin sign (to "k", which no
// keyword contains) and the dotted capital I (to "i" plus a combining dot,
// which can never be followed by the rest of a keyword, and no keyword ends
// in "i").
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unicode White_Space.
bool is_space(std::uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The number of runs of non-white-space characters. Bytes that are not valid
// UTF-8 count as word characters.
std::size_t count_words(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t words = 0;
  bool in_word = false;
  while (p < end) {
    std::size_t len = json::utf8_sequence_length(p, end);
    std::uint32_t cp = 0xFFFD;
    if (len == 0) {
      len = 1;
    } else if (len == 1) {
      cp = p[0];
    } else if (len == 2) {
      cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    } else if (len == 3) {
      cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    } else {
      cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    }
    p += len;
    if (is_space(cp)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

}  // namespace

ModelSuggestion suggest_model(std::string_view task) {
  const std::string lowered = lower_ascii(task);
  const std::size_t words = count_words(task);

  std::uint64_t score = 0;
  std::string hits;
  for (const auto& keyword : kKeywords) {
    if (lowered.find(keyword.text) == std::string::npos) continue;
    score += static_cast<std::uint64_t>(keyword.weight);
    if (!hits.empty()) hits += ',';
    hits += keyword.text;
  }
  score += std::min<std::uint64_t>(2 * static_cast<std::uint64_t>(words), 40);

  ModelSuggestion out;
  std::string_view tier;
  if (score >= 70) {
    out.model = "opus";
    tier = "high";
  } else if (score >= 35) {
    out.model = "sonnet";
    tier = "mid";
  } else {
    out.model = "haiku";
    tier = "low";
  }
  out.complexity = static_cast<std::uint8_t>(std::min<std::uint64_t>(score, 100));
  out.rationale = fmt::format("{} complexity ({}); hits=[{}]; tokens={}", tier, out.complexity, hits, words);
  return out;
}

}  // namespace korvane::runtime::routing
