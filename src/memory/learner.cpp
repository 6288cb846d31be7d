/*
 * Learns a skill from the events of a session and ranks stored skills against a prompt. SkillScan
 * opens a window at each stderr line that holds an error word, gathers output into it and closes
 * it on success or when its span runs out; skill then builds a record from the earliest error
 * recovered from. Events must be added in session order, since their count serves as the error's
 * index. tokenize serves both sides, so learned keywords and prompt words are compared in the same
 * form.
 */
#include "memory/learner.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace korvane::memory::learner {

namespace {

constexpr std::array<std::string_view, 21> kStopwords = {
    "a", "an", "is", "to", "of", "in", "on", "at", "or", "it", "as",
    "be", "by", "the", "for", "and", "but", "was", "this", "that", "with"};
constexpr std::array<std::string_view, 6> kErrorWords = {"error", "fail", "cannot", "exception", "panic", "refused"};
constexpr std::array<std::string_view, 5> kSuccessWords = {"success", "ok", "passed", "succeeded", "done"};
constexpr std::size_t kWindow = 20;
constexpr std::size_t kMaxSteps = 3;
constexpr std::size_t kMaxPicks = 3;

// U8_NEXT yields a negative value for ill-formed UTF-8, which therefore ends a word like any
// separator.
bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language settings, so keywords
  // stored on one machine still match on another.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Matches substrings, so "fail" also finds "failed" and "failure". The text must be lower-cased
// first because the word lists are.
bool contains_any(std::string_view lowered, const auto& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

bool is_blank(std::string_view line) {
  // White space as Unicode defines it, at both ends; all blank means empty.
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  int32_t i = 0;
  const auto len = static_cast<int32_t>(line.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // An ill-formed byte counts as content, so a line holding one is not blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::size_t n = 0;
  while (p < end) {
    std::size_t len = json::utf8_sequence_length(p, end);
    // A length of zero is stepped over as one byte; without that the loop would never end.
    p += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// Walks whole sequences and cuts at the byte reached: for "aéb" and n = 2 it advances 1 + 2 bytes
// and returns "aé". Text with fewer than n characters comes back whole.
std::string first_chars(std::string_view text, std::size_t n) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = begin + text.size();
  for (std::size_t count = 0; count < n && p < end; ++count) {
    std::size_t len = json::utf8_sequence_length(p, end);
    p += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(p - begin)));
}

// For example, "Error: the DB-42 failed" gives "error", "db", "42" and "failed"; "the" is dropped
// as a stopword.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t piece_start = -1;
  auto finish = [&](int32_t piece_end) {
    if (piece_start < 0) return;
    std::string token = lower(text.substr(static_cast<std::size_t>(piece_start),
                                          static_cast<std::size_t>(piece_end - piece_start)));
    // Reset before the filters below, so a dropped piece cannot run on into the next word. The
    // size test counts bytes after lower-casing, so a lone "é" of two bytes is kept.
    piece_start = -1;
    if (token.size() < 2) return;
    if (std::find(kStopwords.begin(), kStopwords.end(), token) != kStopwords.end()) return;
    tokens.push_back(std::move(token));
  };
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (is_word_char(c)) {
      if (piece_start < 0) piece_start = at;
    } else {
      finish(at);
    }
  }
  // The last word has no separator after it, so the end of the text has to close it.
  finish(len);
  return tokens;
}

// Open windows are served before this event may open its own, so an error does not use up its own
// window. Success is a stdout line with a success word or a completion with exit code 0.
void SkillScan::add(const events::SessionEvent& event) {
  if (!open_.empty()) {
    const auto* out = event.get_if<events::Stdout>();
    const auto* done = event.get_if<events::Completed>();
    std::string lowered;
    bool success = false;
    if (out) {
      lowered = lower(out->line);
      success = contains_any(lowered, kSuccessWords);
    } else if (done) {
      success = done->exit_code && *done->exit_code == 0;
    }
    const bool step = out && !is_blank(out->line);
    for (auto it = open_.begin(); it != open_.end();) {
      // Done before the success check, so the line that signals success can itself become a step.
      if (step && it->steps.size() < kMaxSteps) it->steps.push_back(out->line);
      // Events of every kind use up the window. An error at index 5 starts with 20 left; event 25
      // brings it to 0 but can still succeed, because success is tested before expiry.
      --it->left;
      if (success) {
        // One success closes every open window and counts a pair for each, so three open errors
        // followed by "passed" add three.
        ++pairs_;
        if (!first_ || it->index < first_->index) first_ = std::move(*it);
        it = open_.erase(it);
      } else if (it->left == 0) {
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // seen_ is raised only after this, so it is still the index of the current event.
  if (const auto* err = event.get_if<events::Stderr>(); err && contains_any(lower(err->line), kErrorWords)) {
    open_.push_back(Open{seen_, err->line, {}, kWindow});
  }
  ++seen_;
}

// Leaves the scan unchanged, so it can be called midway and again later; each call makes a new id
// and timestamp.
std::optional<LearnedSkill> SkillScan::skill(std::string_view prompt) const {
  if (pairs_ == 0 || !first_) return std::nullopt;
  const std::string& first_error = first_->line;
  LearnedSkill skill;
  skill.skill_id = ids::new_uuid_v4();
  skill.name = first_chars(first_error, 60);
  skill.description = "Recovered from: " + first_chars(first_error, 120);
  std::unordered_set<std::string> seen;
  // Words of the error come before those of the prompt, and a repeat keeps its first place. The
  // set stores its own copy, so the token can still be moved afterwards.
  for (auto& token : tokenize(first_error + " " + std::string(prompt))) {
    if (seen.insert(token).second) skill.triggers.keywords.push_back(std::move(token));
  }
  skill.problem_statement = first_error;
  for (std::size_t k = 0; k < first_->steps.size(); ++k) {
    if (k) skill.solution += '\n';
    skill.solution += first_->steps[k];
  }
  // One pair gives 70, two give 80, and three or more stay at 90, which fits the 8-bit field.
  std::size_t confidence = std::min<std::size_t>(60 + 10 * pairs_, 90);
  skill.confidence = static_cast<std::uint8_t>(confidence);
  skill.learned_at = now_rfc3339();
  skill.applied_count = 1;
  skill.success_rate = skill.confidence;
  return skill;
}

std::optional<LearnedSkill> extract_skill(const std::vector<events::SessionEvent>& session_events, std::string_view prompt) {
  SkillScan scan;
  for (const auto& e : session_events) scan.add(e);
  return scan.skill(prompt);
}

std::vector<LearnedSkill> inject_skills(const ProjectMemory& memory, std::string_view prompt) {
  const auto& stored = memory.learned_skills;
  if (stored.empty()) return {};
  auto tokens = tokenize(prompt);
  // The set holds views into tokens, so that vector must stay alive and unchanged while words is
  // used.
  std::unordered_set<std::string_view> words(tokens.begin(), tokens.end());

  struct Scored {
    std::int32_t score;
    const LearnedSkill* skill;
  };
  std::vector<Scored> ranked;
  ranked.reserve(stored.size());
  if (words.empty()) {
    // A prompt that yields no words is ranked by success rate alone, and here skills with a rate
    // of 0 stay in.
    for (const auto& s : stored) ranked.push_back({s.success_rate, &s});
  } else {
    for (const auto& s : stored) {
      std::int64_t hits = 0;
      for (const auto& k : s.triggers.keywords) hits += words.count(k);
      // One keyword hit weighs 100: a rate of 70 with one hit scores 170 and beats a rate of 90
      // with none. A skill without hits still ranks if its rate is above 0. The sum is made in 64
      // bits and capped before it is narrowed.
      std::int64_t score = std::min<std::int64_t>(100 * hits + s.success_rate, std::numeric_limits<std::int32_t>::max());
      if (score > 0) ranked.push_back({static_cast<std::int32_t>(score), &s});
    }
  }
  std::size_t keep = std::min(kMaxPicks, ranked.size());
  // The stable sort keeps stored order among equal scores.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<LearnedSkill> out;
  out.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) out.push_back(*ranked[k].skill);
  return out;
}

}  // namespace korvane::memory::learner
