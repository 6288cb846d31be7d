#include "hooks/shell_patterns.hpp"

#include <map>
#include <optional>

namespace korvane::hooks::shell_patterns {

namespace {

// The most alternatives a word is expanded into (braces times variable
// values); beyond it the rest of the word stands for any text.
constexpr std::size_t kMaxAlternatives = 64;
// How deep substitutions and quoted code are read.
constexpr int kMaxDepth = 3;

// A word as read, before braces and variables are expanded.
struct Raw {
  enum class Kind { Piece, Var, Open, Comma, Close };
  Kind kind = Kind::Piece;
  Piece piece;
  std::string var;
};
using RawWord = std::vector<Raw>;

Raw ch(char c) { return Raw{Raw::Kind::Piece, Piece{Piece::Kind::Char, c, {}, false}, {}}; }
Raw any() { return Raw{Raw::Kind::Piece, Piece{Piece::Kind::Any, 0, {}, false}, {}}; }
Raw glob(Piece::Kind k) { return Raw{Raw::Kind::Piece, Piece{k, 0, {}, false}, {}}; }
Raw mark(Raw::Kind k) { return Raw{k, {}, {}}; }

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// The end of a bracketed run that starts at `open` (a "(" after "$", or "{"),
// quotes inside skipped; npos when it does not close.
std::size_t closing(std::string_view s, std::size_t open, char o, char c) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    char x = s[i];
    if (x == '\\') {
      ++i;
    } else if (x == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return end;
      i = end;
    } else if (x == o) {
      ++depth;
    } else if (x == c && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether quoted text could be code the shell runs (`sh -c '...'`).
bool looks_like_code(std::string_view text) {
  return text.find_first_of(" \t\n;&|*?[{$`") != std::string_view::npos;
}

class Reader {
 public:
  explicit Reader(const Context& context) : context_(context) {}

  // Splits `s` into words; code found inside goes to `nested`.
  void read(std::string_view s) {
    RawWord word;
    bool in_word = false;
    bool word_has_quoted_code = false;
    std::string quoted_text;  // the word's quoted parts, for code in quotes
    auto finish = [&] {
      if (in_word) words_.push_back(std::move(word));
      if (word_has_quoted_code) nested_.push_back(quoted_text);
      word.clear();
      quoted_text.clear();
      in_word = false;
      word_has_quoted_code = false;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '(' ||
          c == ')' || c == '<' || c == '>') {
        finish();
        continue;
      }
      in_word = true;
      if (c == '\\') {
        if (i + 1 < s.size() && s[i + 1] != '\n') word.push_back(ch(s[i + 1]));
        ++i;
      } else if (c == '\'') {
        auto end = s.find('\'', i + 1);
        if (end == std::string_view::npos) end = s.size();
        std::string_view text = s.substr(i + 1, end - i - 1);
        for (char t : text) word.push_back(ch(t));
        if (looks_like_code(text)) {
          word_has_quoted_code = true;
          quoted_text += std::string(text) + " ";
        }
        i = end;
      } else if (c == '"') {
        std::size_t j = i + 1;
        std::string text;
        for (; j < s.size() && s[j] != '"'; ++j) {
          char d = s[j];
          if (d == '\\' && j + 1 < s.size() &&
              (s[j + 1] == '$' || s[j + 1] == '`' || s[j + 1] == '"' || s[j + 1] == '\\' || s[j + 1] == '\n')) {
            if (s[j + 1] != '\n') {
              word.push_back(ch(s[j + 1]));
              text += s[j + 1];
            }
            ++j;
          } else if (d == '$' || d == '`') {
            j = expansion(s, j, word);
            text += ' ';
          } else {
            word.push_back(ch(d));
            text += d;
          }
        }
        if (looks_like_code(text)) {
          word_has_quoted_code = true;
          quoted_text += text + " ";
        }
        i = j;
      } else if (c == '$' || c == '`') {
        i = expansion(s, i, word);
      } else if (c == '*') {
        word.push_back(glob(Piece::Kind::Star));
      } else if (c == '?') {
        word.push_back(glob(Piece::Kind::One));
      } else if (c == '[') {
        i = bracket(s, i, word);
      } else if (c == '{') {
        word.push_back(mark(Raw::Kind::Open));
      } else if (c == ',') {
        word.push_back(mark(Raw::Kind::Comma));
      } else if (c == '}') {
        word.push_back(mark(Raw::Kind::Close));
      } else if (c == '~' && word.empty() && (i + 1 == s.size() || s[i + 1] == '/')) {
        for (char h : context_.home) word.push_back(ch(h));
      } else {
        word.push_back(ch(c));
      }
    }
    finish();
  }

  const std::vector<RawWord>& words() const { return words_; }
  const std::vector<std::string>& nested() const { return nested_; }

 private:
  // An expansion at `i` ("$..." or a backquote) into `word`; returns the
  // index of its last character.
  std::size_t expansion(std::string_view s, std::size_t i, RawWord& word) {
    if (s[i] == '`') {
      auto end = s.find('`', i + 1);
      if (end == std::string_view::npos) end = s.size();
      nested_.emplace_back(s.substr(i + 1, end - i - 1));
      word.push_back(any());
      return end;
    }
    if (i + 1 >= s.size()) {
      word.push_back(ch('$'));
      return i;
    }
    char n = s[i + 1];
    if (n == '(') {
      auto end = closing(s, i + 1, '(', ')');
      if (end == std::string_view::npos) end = s.size() - 1;
      nested_.emplace_back(s.substr(i + 2, end > i + 2 ? end - i - 2 : 0));
      word.push_back(any());
      return end;
    }
    if (n == '{') {
      auto end = closing(s, i + 1, '{', '}');
      if (end == std::string_view::npos) end = s.size() - 1;
      std::string_view inside = s.substr(i + 2, end > i + 2 ? end - i - 2 : 0);
      std::size_t k = 0;
      while (k < inside.size() && name_char(inside[k])) ++k;
      if (k > 0 && k == inside.size() && name_start(inside[0])) {
        word.push_back(Raw{Raw::Kind::Var, {}, std::string(inside)});
      } else {
        word.push_back(any());  // a default, a length, a pattern edit: any text
        nested_.emplace_back(inside);
      }
      return end;
    }
    if (n == '\'') {
      // $'...': its escapes can spell any character.
      auto end = s.find('\'', i + 2);
      if (end == std::string_view::npos) end = s.size();
      std::string_view text = s.substr(i + 2, end - i - 2);
      if (text.find('\\') != std::string_view::npos) {
        word.push_back(any());
      } else {
        for (char t : text) word.push_back(ch(t));
      }
      return end;
    }
    if (name_start(n)) {
      std::size_t k = i + 1;
      while (k < s.size() && name_char(s[k])) ++k;
      word.push_back(Raw{Raw::Kind::Var, {}, std::string(s.substr(i + 1, k - i - 1))});
      return k - 1;
    }
    if (n == '?' || n == '#' || n == '$' || n == '!' || n == '-') {
      word.push_back(ch('0'));  // a number or the shell's flags
      return i + 1;
    }
    if ((n >= '0' && n <= '9') || n == '@' || n == '*') {
      word.push_back(any());
      return i + 1;
    }
    word.push_back(ch('$'));
    return i;
  }

  // A glob "[...]" at `i`; an unclosed one is a plain "[".
  std::size_t bracket(std::string_view s, std::size_t i, RawWord& word) {
    std::size_t j = i + 1;
    bool negated = j < s.size() && (s[j] == '!' || s[j] == '^');
    if (negated) ++j;
    std::size_t first = j;
    std::string chars;
    for (; j < s.size(); ++j) {
      char c = s[j];
      if (c == ']' && j > first) break;
      if (c == '/' || c == ' ' || c == '\'' || c == '"') {
        word.push_back(ch('['));
        return i;
      }
      if (c == '\\' && j + 1 < s.size()) c = s[++j];
      if (c == '-' && !chars.empty() && j + 1 < s.size() && s[j + 1] != ']') {
        char hi = s[++j];
        for (int x = static_cast<unsigned char>(chars.back()) + 1; x <= static_cast<unsigned char>(hi); ++x) {
          chars += static_cast<char>(x);
        }
        continue;
      }
      chars += c;
    }
    if (j >= s.size()) {
      word.push_back(ch('['));
      return i;
    }
    word.push_back(Raw{Raw::Kind::Piece, Piece{Piece::Kind::Class, 0, std::move(chars), negated}, {}});
    return j;
  }

  const Context& context_;
  std::vector<RawWord> words_;
  std::vector<std::string> nested_;
};

// Brace expansion: every alternative of the word, marks gone ("{a}" and an
// unclosed "{" stay as written; "{a..b}" is any text).
void expand_braces(const RawWord& word, std::vector<RawWord>& out) {
  if (out.size() >= kMaxAlternatives) {
    out.push_back(RawWord{any()});
    return;
  }
  for (std::size_t open = 0; open < word.size(); ++open) {
    if (word[open].kind != Raw::Kind::Open) continue;
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = word.size();
    for (std::size_t j = open; j < word.size(); ++j) {
      if (word[j].kind == Raw::Kind::Open) ++depth;
      if (word[j].kind == Raw::Kind::Close && --depth == 0) {
        close = j;
        break;
      }
      if (word[j].kind == Raw::Kind::Comma && depth == 1) commas.push_back(j);
    }
    if (close == word.size()) break;  // unclosed: the rest is literal
    RawWord head(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(open));
    RawWord tail(word.begin() + static_cast<std::ptrdiff_t>(close) + 1, word.end());
    if (commas.empty()) {
      bool sequence = false;
      for (std::size_t j = open + 1; j + 1 < close; ++j) {
        if (word[j].kind == Raw::Kind::Piece && word[j].piece == Piece{Piece::Kind::Char, '.', {}, false} &&
            word[j + 1].kind == Raw::Kind::Piece && word[j + 1].piece == Piece{Piece::Kind::Char, '.', {}, false}) {
          sequence = true;
        }
      }
      if (!sequence) continue;  // "{a}" is literal
      RawWord next = head;
      next.push_back(any());
      next.insert(next.end(), tail.begin(), tail.end());
      expand_braces(next, out);
      return;
    }
    commas.push_back(close);
    std::size_t from = open + 1;
    for (std::size_t c : commas) {
      RawWord next = head;
      next.insert(next.end(), word.begin() + static_cast<std::ptrdiff_t>(from),
                  word.begin() + static_cast<std::ptrdiff_t>(c));
      next.insert(next.end(), tail.begin(), tail.end());
      expand_braces(next, out);
      from = c + 1;
    }
    return;
  }
  out.push_back(word);
}

using Values = std::map<std::string, std::vector<Pattern>>;

// The word with its variables replaced by what they may hold.
void substitute(const RawWord& word, std::size_t at, Pattern done, const Values& values, const Context& context,
                std::vector<Pattern>& out) {
  if (out.size() >= kMaxAlternatives) return;
  for (; at < word.size(); ++at) {
    const Raw& r = word[at];
    if (r.kind == Raw::Kind::Piece) {
      done.push_back(r.piece);
      continue;
    }
    if (r.kind != Raw::Kind::Var) {
      // A brace mark left by an unclosed brace: the character itself.
      done.push_back(Piece{Piece::Kind::Char, r.kind == Raw::Kind::Open ? '{' : r.kind == Raw::Kind::Comma ? ',' : '}',
                           {}, false});
      continue;
    }
    auto it = values.find(r.var);
    if (it == values.end()) {
      // A variable of the environment: what the user or the app set, not the
      // command. The home and working folders are known; the folders of the
      // Claude CLI's settings may be anything; any other stands for a text
      // of its own that names no gate file.
      if (r.var == "HOME" || r.var == "PWD") {
        for (char c : r.var == "HOME" ? context.home : context.cwd) done.push_back(Piece{Piece::Kind::Char, c, {}, false});
      } else if (r.var == "CLAUDE_CONFIG_DIR" || r.var == "XDG_CONFIG_HOME") {
        done.push_back(Piece{Piece::Kind::Any, 0, {}, false});
      } else {
        done.push_back(Piece{Piece::Kind::Char, '\x01', {}, false});
      }
      continue;
    }
    for (const auto& value : it->second) {
      Pattern next = done;
      next.insert(next.end(), value.begin(), value.end());
      substitute(word, at + 1, std::move(next), values, context, out);
    }
    return;
  }
  out.push_back(std::move(done));
}

bool expands(const RawWord& word) {
  for (const auto& r : word) {
    if (r.kind != Raw::Kind::Piece || r.piece.kind != Piece::Kind::Char) return true;
  }
  return false;
}

// A word's value with its variables standing for any text (the values of
// assignments).
std::vector<Pattern> plain_values(const RawWord& word, const Context& context) {
  std::vector<RawWord> alternatives;
  expand_braces(word, alternatives);
  std::vector<Pattern> out;
  for (const auto& alt : alternatives) substitute(alt, 0, {}, Values{}, context, out);
  return out;
}

void collect(std::string_view command, const Context& context, int depth, std::vector<Pattern>& out) {
  Reader reader(context);
  reader.read(command);
  const auto& words = reader.words();
  // What the command assigns: `name=value` words, and the lists of `for`.
  Values values;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const RawWord& word = words[w];
    std::size_t k = 0;
    std::string name;
    while (k < word.size() && word[k].kind == Raw::Kind::Piece && word[k].piece.kind == Piece::Kind::Char &&
           (k == 0 ? name_start(word[k].piece.c) : name_char(word[k].piece.c))) {
      name += word[k].piece.c;
      ++k;
    }
    if (!name.empty() && k < word.size() && word[k].kind == Raw::Kind::Piece &&
        word[k].piece == Piece{Piece::Kind::Char, '=', {}, false}) {
      RawWord value(word.begin() + static_cast<std::ptrdiff_t>(k) + 1, word.end());
      for (auto& p : plain_values(value, context)) values[name].push_back(std::move(p));
    }
    if (name == "for" && k == word.size() && w + 2 < words.size()) {
      std::string var;
      for (const auto& r : words[w + 1]) {
        if (r.kind == Raw::Kind::Piece && r.piece.kind == Piece::Kind::Char) var += r.piece.c;
      }
      bool in = words[w + 2].size() == 2;
      std::string second;
      for (const auto& r : words[w + 2]) {
        if (r.kind == Raw::Kind::Piece && r.piece.kind == Piece::Kind::Char) second += r.piece.c;
      }
      if (!var.empty() && in && second == "in") {
        for (std::size_t v = w + 3; v < words.size(); ++v) {
          std::string text;
          for (const auto& r : words[v]) {
            if (r.kind == Raw::Kind::Piece && r.piece.kind == Piece::Kind::Char) text += r.piece.c;
          }
          if (text == "do") break;
          for (auto& p : plain_values(words[v], context)) values[var].push_back(std::move(p));
        }
      }
    }
  }
  for (auto& [name, list] : values) {
    if (list.size() > kMaxAlternatives) list = {Pattern{Piece{Piece::Kind::Any, 0, {}, false}}};
  }
  for (const auto& word : words) {
    if (!expands(word)) continue;
    std::vector<RawWord> alternatives;
    expand_braces(word, alternatives);
    std::vector<Pattern> patterns;
    for (const auto& alt : alternatives) substitute(alt, 0, {}, values, context, patterns);
    if (patterns.size() >= kMaxAlternatives) patterns.push_back(Pattern{Piece{Piece::Kind::Any, 0, {}, false}});
    for (auto& p : patterns) {
      // A word that is nothing but what a substitution prints (a commit
      // message from a here-document) is left to the judge: the command
      // inside is read on its own.
      bool only_expansion = true;
      for (const auto& piece : p) only_expansion = only_expansion && piece.kind == Piece::Kind::Any;
      if (!only_expansion) out.push_back(std::move(p));
    }
  }
  if (depth < kMaxDepth) {
    for (const auto& inner : reader.nested()) collect(inner, context, depth + 1, out);
  }
}

bool one_matches(const Piece& p, char c, bool component_start) {
  switch (p.kind) {
    case Piece::Kind::Char: return p.c == c;
    case Piece::Kind::One: return c != '/' && !(component_start && c == '.');
    case Piece::Kind::Class: {
      if (c == '/') return false;
      bool in = p.chars.find(c) != std::string::npos;
      return p.negated ? !in && !(component_start && c == '.') : in;
    }
    default: return false;
  }
}

bool match_at(const Pattern& pattern, std::size_t pi, std::string_view text, std::size_t ti, bool below,
              std::vector<signed char>& memo) {
  const std::size_t width = text.size() + 1;
  signed char& seen = memo[pi * width + ti];
  if (seen >= 0) return seen == 1;
  bool result = false;
  if (ti == text.size()) {
    if (pi == pattern.size()) {
      result = true;
    } else if (below) {
      result = true;  // the pattern goes on below the folder
    } else {
      result = true;
      for (std::size_t k = pi; k < pattern.size() && result; ++k) {
        result = pattern[k].kind == Piece::Kind::Star || pattern[k].kind == Piece::Kind::Any;
      }
    }
  } else if (pi == pattern.size()) {
    result = false;
  } else {
    const Piece& p = pattern[pi];
    const bool component_start = ti == 0 || text[ti - 1] == '/';
    if (p.kind == Piece::Kind::Any) {
      result = match_at(pattern, pi + 1, text, ti, below, memo) || match_at(pattern, pi, text, ti + 1, below, memo);
    } else if (p.kind == Piece::Kind::Star) {
      result = match_at(pattern, pi + 1, text, ti, below, memo) ||
               (text[ti] != '/' && !(component_start && text[ti] == '.') &&
                match_at(pattern, pi, text, ti + 1, below, memo));
    } else {
      result = one_matches(p, text[ti], component_start) && match_at(pattern, pi + 1, text, ti + 1, below, memo);
    }
  }
  seen = result ? 1 : 0;
  return result;
}

}  // namespace

Pattern literal(std::string_view text) {
  Pattern out;
  for (char c : text) out.push_back(Piece{Piece::Kind::Char, c, {}, false});
  return out;
}

std::vector<Pattern> expanding_words(std::string_view command, const Context& context) {
  std::vector<Pattern> out;
  collect(command, context, 0, out);
  return out;
}

bool matches(const Pattern& pattern, std::string_view text, bool below) {
  std::vector<signed char> memo((pattern.size() + 1) * (text.size() + 1), -1);
  return match_at(pattern, 0, text, 0, below, memo);
}

bool could_name(const Pattern& pattern, std::string_view cwd, std::string_view path, bool folder) {
  auto names = [&](const Pattern& p) {
    if (matches(p, path)) return true;
    return folder && matches(p, std::string(path) + "/", true);
  };
  const bool absolute = !pattern.empty() && pattern.front() == Piece{Piece::Kind::Char, '/', {}, false};
  const bool open = !pattern.empty() && pattern.front().kind == Piece::Kind::Any;
  if (absolute || open) {
    if (names(pattern)) return true;
    if (absolute) return false;
  }
  Pattern joined = literal(cwd);
  if (joined.empty() || joined.back().c != '/') joined.push_back(Piece{Piece::Kind::Char, '/', {}, false});
  joined.insert(joined.end(), pattern.begin(), pattern.end());
  return names(joined);
}

bool could_name_anywhere(const Pattern& pattern, std::string_view name, bool folder) {
  // Where a component may begin: the start, after a "/", and inside an
  // expansion (which may end with a "/").
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    bool start = k == 0 || pattern[k - 1] == Piece{Piece::Kind::Char, '/', {}, false} ||
                 pattern[k].kind == Piece::Kind::Any;
    if (!start) continue;
    Pattern rest(pattern.begin() + static_cast<std::ptrdiff_t>(k), pattern.end());
    if (matches(rest, name)) return true;
    if (folder && matches(rest, std::string(name) + "/", true)) return true;
  }
  return false;
}

}  // namespace korvane::hooks::shell_patterns
