// The skill learner: rule-based, no model, no files. Draws a skill from a
// session that recovered from an error, and picks stored skills for a prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/events.hpp"
#include "memory/project_memory.hpp"

namespace korvane::memory::learner {

// Words of a text: cut at every character that is neither Unicode
// Alphabetic nor a number (Nd, Nl, No), lower-cased with the full mapping,
// pieces under 2 bytes and stopwords dropped; in text order, repeats kept.
std::vector<std::string> tokenize(std::string_view text);

// A skill from an error on stderr followed within 20 events by a sign of
// success, gathered one event at a time: what it holds is bounded (the
// errors of the last 20 events and their first steps) however long the
// session ran.
class SkillScan {
 public:
  void add(const events::SessionEvent& event);
  // Whether a line of output would be looked at now (an error's window is
  // open); while not, `pass` counts one as `add` would.
  bool wants_output() const { return !open_.empty(); }
  void pass() { ++seen_; }
  // The skill of the events added so far; nothing when no error was
  // recovered from.
  std::optional<LearnedSkill> skill(std::string_view prompt) const;

 private:
  struct Open {
    std::size_t index = 0;           // the error's place among the events
    std::string line;                // the error's line
    std::vector<std::string> steps;  // the first lines of output after it
    std::size_t left = 0;            // events its window still spans
  };
  std::vector<Open> open_;
  std::optional<Open> first_;  // the first error recovered from
  std::size_t pairs_ = 0;
  std::size_t seen_ = 0;
};

// The same over a list of events.
std::optional<LearnedSkill> extract_skill(const std::vector<events::SessionEvent>& session_events, std::string_view prompt);

// At most three copies of stored skills, best match for the prompt first.
std::vector<LearnedSkill> inject_skills(const ProjectMemory& memory, std::string_view prompt);

// The first `n` Unicode scalar values of a text, never cut inside one.
std::string first_chars(std::string_view text, std::size_t n);
// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t char_count(std::string_view text);

}  // namespace korvane::memory::learner
