/*
 * Derives what a thread view shows from its items: a short display hint for one item, and a status
 * for a whole list. infer_for picks a builder by the item's variant, and the builders start from
 * hint()'s defaults. Text is measured and cut in characters by way of next_char, so a cut does not
 * split a valid UTF-8 sequence. The status is worked out separately, by one pass over the items in
 * order.
 */
#include "events/display_hint.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

namespace korvane::events {

namespace {

// Decodes the UTF-8 sequence at `i` (advancing `i`); a malformed byte counts as
// one character of its own.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 1;
  char32_t cp = b;
  // The lead byte gives the length and the top bits of the code point. Bytes that cannot start a
  // sequence (0x80 to 0xC1, 0xF5 and up) match no range and keep length 1.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  }
  if (len > 1) {
    // A sequence cut off by the end of the text falls back to one byte, so `i` never passes the
    // size.
    if (i + len > s.size()) {
      len = 1;
      cp = b;
    } else {
      for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
          len = 1;
          cp = b;
          break;
        }
        // Each continuation byte adds six bits: E2 80 A6 goes 0x02, 0x80, 0x2026.
        cp = (cp << 6) | (c & 0x3F);
      }
    }
  }
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_char(s, i);
    ++n;
  }
  return n;
}

// Byte length of the first `max_chars` characters of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t max_chars) {
  // Text shorter than the limit gives its full size; "aéb" with a limit of 2 gives 3 bytes.
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) next_char(s, i);
  return i;
}

// Lowercase for matching against ASCII names and markers. Of all Unicode
// lowercase mappings only A-Z and the Kelvin sign (U+212A) end in ASCII
// letters, so every other character can stay as it is without changing which
// ASCII texts match.
std::string lower_for_match(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      // The sign takes three bytes; the loop's own step skips the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Null both for a missing key and for a value that is not a string. The pointer leads into `args`
// and must not outlive it.
const std::string* string_arg(const json::Value& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The value of the first key when present (empty unless a string), else of the
// second key.
std::string first_present(const json::Value& args, const char* first, const char* second) {
  if (!args.is_object()) return {};
  const char* key = args.contains(first) ? first : second;
  const std::string* v = string_arg(args, key);
  return v ? *v : std::string();
}

// A carriage return is dropped only in front of a found line feed: "ls\r\npwd" gives "ls".
std::string first_line(std::string_view s) {
  auto lf = s.find('\n');
  if (lf == std::string_view::npos) return std::string(s);
  std::string_view line = s.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Every hint starts at severity info and not promoted; a builder that needs more changes the
// result afterwards.
DisplayHint hint(DisplayLayer layer, std::string summary, std::optional<std::string> group_key) {
  DisplayHint h;
  h.layer = layer;
  h.severity = Severity::info;
  h.summary = std::move(summary);
  h.group_key = std::move(group_key);
  h.promote = false;
  return h;
}

DisplayHint message_hint(const ThreadItem::Message& m) {
  std::string text = truncate_summary(ContentPart::flatten_text(m.content), 80);
  // What the tool adds on its own is kept out of the conversation's view.
  if (m.is_context()) return hint(DisplayLayer::trace, std::move(text), "context");
  // Added after the cut, so the icon does not count towards the 80 characters; an empty message
  // stays empty instead of showing a lone icon.
  if (m.role == "user" && !text.empty()) text = "\U0001F464 " + text;
  return hint(DisplayLayer::primary, std::move(text), std::nullopt);
}

DisplayHint reasoning_hint(const ThreadItem::Reasoning& r) {
  std::size_t chars = 0;
  for (const auto& s : r.summary) chars += char_count(s.text);
  return hint(DisplayLayer::activity, fmt::format("\U0001F4AD \u601D\u8003 \u00B7 {} chars", chars), "reasoning");
}

// Compares whole names, so `names` must be lowercase and "bash_tool" does not match "bash".
bool name_in(const std::string& lowered, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

// Matching uses the lowered name, while the labels built from c.name keep the tool's own spelling.
// A name in none of the lists gets the generic "tool" hint without any argument.
DisplayHint call_hint(const ThreadItem::FunctionCall& c) {
  const std::string name = lower_for_match(c.name);
  const json::Value& args = c.arguments;
  if (name_in(name, {"bash", "shell", "run", "execute"})) {
    std::string value;
    if (args.is_object()) {
      const std::string* v = string_arg(args, "command");
      // Unlike first_present, a "command" that is there but not a string still falls through to
      // "cmd".
      if (!v) v = string_arg(args, "cmd");
      if (v) value = truncate_summary(first_line(*v), 60);
    }
    return hint(DisplayLayer::activity, "\u25B8 Bash \u00B7 " + value, "bash");
  }
  if (name_in(name, {"read", "view", "openfile", "open_file"})) {
    return hint(DisplayLayer::activity, "\u25B8 Read \u00B7 " + first_present(args, "file_path", "path"), "read");
  }
  if (name_in(name, {"edit", "write", "multiedit", "apply_patch"})) {
    return hint(DisplayLayer::activity,
                fmt::format("\u270E {} \u00B7 {}", c.name, first_present(args, "file_path", "path")), "edit");
  }
  if (name_in(name, {"webfetch", "web_fetch", "websearch", "web_search"})) {
    std::string value = truncate_summary(first_present(args, "url", "query"), 60);
    return hint(DisplayLayer::activity, fmt::format("\U0001F310 {} \u00B7 {}", c.name, value), "web");
  }
  if (name_in(name, {"grep", "glob", "find", "search"})) {
    std::string value = truncate_summary(first_present(args, "pattern", "query"), 40);
    return hint(DisplayLayer::activity, fmt::format("\U0001F50D {} \u00B7 {}", c.name, value), "search");
  }
  return hint(DisplayLayer::activity, fmt::format("\U0001F527 {}", c.name), "tool");
}

// Searched as plain substrings of lowered text, so a marker must be lowercase here to match at
// all, and "exit code 1" also matches "exit code 127".
constexpr std::array<std::string_view, 7> kFailureMarkers = {
    "error:", "traceback", "panic:", "exit code 1", "exit status 1", "command failed", "permission denied"};

// Counted in characters; a marker has to lie wholly inside this window to be found.
constexpr std::size_t kFailureWindowChars = 2048;

DisplayHint output_hint(const ThreadItem::FunctionCallOutput& o) {
  const std::string& out = o.output;
  std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  // Counts a last line that has no line feed: "a\nb" and "a\nb\n" both give 2. Empty output is
  // then raised to 1.
  if (!out.empty() && out.back() != '\n') ++lines;
  lines = std::max<std::size_t>(lines, 1);

  std::string head = lower_for_match(std::string_view(out).substr(0, prefix_bytes(out, kFailureWindowChars)));
  bool failed = std::any_of(kFailureMarkers.begin(), kFailureMarkers.end(),
                            [&](std::string_view m) { return head.find(m) != std::string::npos; });

  DisplayHint h = hint(failed ? DisplayLayer::activity : DisplayLayer::trace,
                       fmt::format("\u2514\u2500 {} \u884C\u8F93\u51FA", lines), "output");
  // Failed output leaves the trace layer and is also marked as an error and promoted.
  if (failed) {
    h.severity = Severity::error;
    h.promote = true;
  }
  return h;
}

DisplayHint other_hint(const ThreadItem::Other& o) {
  return hint(DisplayLayer::trace, o.kind, "event:" + o.kind);
}

}  // namespace

// Trims, flattens to one line, then cuts. The ellipsis comes on top of the limit: "abcdef" with 4
// gives "abcd…", five characters.
std::string truncate_summary(std::string_view text, std::size_t max_chars) {
  // Trim Unicode whitespace at both ends: keep from the first non-space
  // character to the end of the last one.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!is_white_space(next_char(text, i))) {
      if (begin == text.size()) begin = at;
      // next_char has already moved `i` past the character, so `end` lies just behind the last one
      // that is not a space.
      end = i;
    }
  }
  // Blank text leaves `end` at 0, so the test fails and the result is empty.
  std::string_view trimmed = begin < end ? text.substr(begin, end - begin) : std::string_view();

  std::string flat(trimmed);
  // Done after trimming, so only inner line breaks become spaces; "\r\n" turns into two.
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (flat.empty()) return flat;
  std::size_t cut = prefix_bytes(flat, max_chars);
  if (cut >= flat.size()) return flat;
  flat.resize(cut);
  flat += "\u2026";
  return flat;
}

DisplayHint DisplayHint::infer_for(const ThreadItem& item) {
  return std::visit(
      [](const auto& v) -> DisplayHint {
        using V = std::remove_cvref_t<decltype(v)>;
        // The last branch takes whatever is left, so a new variant alternative needs its own
        // branch unless other_hint accepts it.
        if constexpr (std::is_same_v<V, ThreadItem::Message>) return message_hint(v);
        else if constexpr (std::is_same_v<V, ThreadItem::Reasoning>) return reasoning_hint(v);
        else if constexpr (std::is_same_v<V, ThreadItem::FunctionCall>) return call_hint(v);
        else if constexpr (std::is_same_v<V, ThreadItem::FunctionCallOutput>) return output_hint(v);
        else return other_hint(v);
      },
      item.value);
}

// Calls still waiting for output outrank the last speaker: a user message, call "a" and no output
// gives executing; once the output of "a" follows, the user's message decides and gives thinking.
ThreadStatus infer_status_from_items(const std::vector<ThreadItem>& items) {
  if (items.empty()) return ThreadStatus::waiting;
  const std::string* role = nullptr;
  // Holds views of the ids inside `items`, not copies.
  std::set<std::string_view> open;
  for (const auto& item : items) {
    if (const auto* m = item.get_if<ThreadItem::Message>()) {
      // Context records are nobody's turn.
      if (!m->is_context()) role = &m->role;
    } else if (const auto* c = item.get_if<ThreadItem::FunctionCall>()) {
      // A call without an id could never be paired with its output and would keep the thread
      // executing, so it is not tracked.
      if (c->call_id) open.insert(*c->call_id);
    } else if (const auto* o = item.get_if<ThreadItem::FunctionCallOutput>()) {
      // An id that is not open is ignored, so an output placed before its call does not close it.
      open.erase(o->call_id);
    }
  }
  if (!open.empty()) return ThreadStatus::executing;
  if (role && *role == "user") return ThreadStatus::thinking;
  return ThreadStatus::waiting;
}

// Takes the list by value and moves each item into its envelope, keeping the order.
std::vector<EnvelopedThreadItem> wrap_items(std::vector<ThreadItem> items) {
  std::vector<EnvelopedThreadItem> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(EnvelopedThreadItem::wrap(std::move(item)));
  return out;
}

}  // namespace korvane::events
