/*
 * Reads JSON text into an arena-backed node tree, a mutable Value tree or typed fields, and writes
 * values back as text or as a Value tree. A TextReader walks the input once as a pull parser;
 * Parser builds nodes from its tokens, while the decoders take values from it directly. Its
 * methods return false on failure and leave the error in the reader, so a caller must stop at the
 * first false. The two writers take the same calls, which lets one tree walk drive both; a key has
 * to be announced before its value.
 */
#include "base/json.hpp"

#include <array>

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::json {

// A linear scan that returns the first match. The parser keeps repeated keys, so for {"a":1,"a":2}
// this gives 1, whereas to_tree ends up with 2 and RecordReader refuses a repeated field it knows.
// The pointer refers into the document's memory and lives only as long as that does.
const Node* Node::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// UTF-8

std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  // Reads p[0] unchecked, so p must be before end. A result of 0 means that no valid sequence
  // starts here.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character; 0x80 to 0xBF are continuation bytes and cannot lead.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms, surrogates or values past the Unicode
  // range, so the decoded value is checked. E0 80 80, for one, decodes to 0, which is below 0x800
  // and is refused.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Picks the shortest form by range: 0x20AC gives E2 82 AC. It does not test for surrogates or
// values above 0x10FFFF; read_string has ruled both out before it calls this.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    std::size_t n = utf8_sequence_length(p, end);
    // Only one byte is skipped per replacement, so a valid character right after a broken one is
    // kept. A cut-off E2 82 therefore becomes two replacement characters.
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

// The power of ten of the first significant digit of a number text whose
// mantissa is not zero ("1200" -> 3, "0.005" -> -3, "1e400" -> 400), kept
// within +-10^12 so huge exponent texts cannot wrap.
long long decimal_exponent(const char* p, const char* end) {
  constexpr long long kCap = 1'000'000'000'000LL;
  long long magnitude = 0;
  bool significant = false;
  while (p < end && *p >= '0' && *p <= '9') {
    // The first nonzero digit sets the flag without counting, and each later digit adds one:
    // "1200" counts the 2, 0 and 0 and gives 3.
    if (significant) ++magnitude;
    else if (*p != '0') significant = true;
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    long long zeros = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      if (!significant) {
        if (*p == '0') ++zeros;
        else {
          significant = true;
          // With no significant digit before the point, the leading zeros set the power: "0.005"
          // has two zeros, so -(2 + 1) = -3.
          magnitude = -(zeros + 1);
        }
      }
      ++p;
    }
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    long long exponent = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      // Digits past the cap are still consumed but no longer counted. The value stays below 10^13,
      // so neither the multiplication nor the final sum with the digit count can overflow for such
      // a text.
      if (exponent < kCap) exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

}  // namespace

// Tries an exact 64-bit integer first and falls back to a double. Integers without a minus sign
// become Uint and those with one become Int, so "-0" is Int 0. The whole text must be consumed; an
// empty text or a stray character gives nullopt.
std::optional<Number> read_number(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  bool negative = begin < end && *begin == '-';
  const char* digits = begin + (negative ? 1 : 0);
  bool is_float = false;
  for (const char* q = digits; q < end; ++q) {
    if (*q == '.' || *q == 'e' || *q == 'E') {
      is_float = true;
      break;
    }
  }
  Number out;
  if (!is_float) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits, end, v);
    if (ec == std::errc() && ptr == end) {
      // The magnitude of the lowest int64 is one more than that of the highest, 2^63. It has no
      // positive int64 counterpart, so that single value is set directly instead of being negated.
      constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (!negative) {
        out.kind = Kind::Uint;
        out.u = v;
        return out;
      }
      if (v <= kMinMagnitude) {
        out.kind = Kind::Int;
        out.i = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
        return out;
      }
    }
    // Too large for 64 bits: read as a floating-point number.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(begin, end, d);
  // An out-of-range number still consumes its whole text, so a shorter match here means malformed
  // text rather than a size problem.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc() && std::isfinite(d)) {
    out.kind = Kind::Float;
    out.f = d;
    return out;
  }
  // Out of range: refused when too large, zero when too small to be told
  // from it, whatever the spelling ("1e-400", "0.000…1", "1000…e-0").
  if (ec != std::errc::result_out_of_range || decimal_exponent(digits, end) > 0) return std::nullopt;
  out.kind = Kind::Float;
  out.f = negative ? -0.0 : 0.0;
  return out;
}

// ---------------------------------------------------------------------------
// Parser

class DocumentBuilder {
 public:
  // Holds only a reference: the document owns the blocks, so it must outlive the builder, and the
  // views handed out stay valid after the builder is gone.
  explicit DocumentBuilder(Document& doc) : doc_(doc) {}

  // Memory for `count` objects of T (T trivially copyable) in the arena.
  template <typename T>
  T* allocate(std::size_t count) {
    // Arena memory is given back in whole blocks with no destructor run for what lies in it, and
    // store fills it with memcpy. Both need trivially copyable types, and raw aligns to kAlign at
    // most.
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= kAlign);
    return static_cast<T*>(raw(count * sizeof(T)));
  }

  std::string_view store(std::string_view s) {
    // Empty input never reaches the arena, so memcpy is not called with a null pointer and no
    // block is opened for nothing.
    if (s.empty()) return {};
    char* p = allocate<char>(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  template <typename T>
  Span<T> store(const T* items, std::size_t count) {
    if (count == 0) return {};
    T* p = allocate<T>(count);
    std::memcpy(static_cast<void*>(p), items, count * sizeof(T));
    return {p, count};
  }

  // Keeps a whole vector of nodes instead of copying it.
  Span<Node> adopt(std::vector<Node>&& nodes) {
    // Counts the capacity rather than the size, since the unused tail of the vector is kept in
    // memory too.
    doc_.arena_bytes_ += nodes.capacity() * sizeof(Node);
    doc_.adopted_.push_back(std::move(nodes));
    // The span points at the vector's heap buffer. That buffer stays put when adopted_ grows,
    // because the vectors inside it are moved and not copied.
    const auto& kept = doc_.adopted_.back();
    return {kept.data(), kept.size()};
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kBlock = 64 * 1024;

  void* raw(std::size_t bytes) {
    // Rounds up to a multiple of kAlign, so the next piece starts aligned as well: with an
    // alignment of 16, 5 bytes take 16 and 17 take 32.
    bytes = (bytes + kAlign - 1) & ~(kAlign - 1);
    if (bytes > left_) {
      // Without this, a piece just over the space left would throw away the rest of the open
      // block. As it stands, a new block is started only for pieces of at most 16 KiB, so at most
      // that much is left unused in the old one.
      if (bytes > kBlock / 4) {
        // Large pieces get a block of their own; the current block stays open.
        doc_.blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(bytes));
        doc_.arena_bytes_ += bytes;
        return doc_.blocks_.back().get();
      }
      doc_.blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlock));
      doc_.arena_bytes_ += kBlock;
      // What was left of the previous block is given up; the block itself stays in blocks_, since
      // earlier pieces still point into it.
      next_ = doc_.blocks_.back().get();
      left_ = kBlock;
    }
    void* p = next_;
    next_ += bytes;
    left_ -= bytes;
    return p;
  }

  Document& doc_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
};

// ---------------------------------------------------------------------------
// Text reader

namespace {

// Line and column (1-based) of the byte at `at`.
Error error_at(std::string_view what, const char* begin, const char* at) {
  std::size_t line = 1, col = 1;
  for (const char* q = begin; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return Error(fmt::format("{} at line {} column {}", what, line, col));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the run of plain string bytes at p: none of '"', '\\', below
// 0x20 or 0x80 and above.
inline std::size_t plain_run(const char* p, const char* end) {
  const char* q = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - q >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // Signed: bytes of 0x80 and above are negative, so below 0x20 too.
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                   _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(special);
    // Each mask bit stands for one byte, lowest address first, so the count of trailing zeros is
    // the offset of the first special byte in this group.
    if (mask != 0) return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    q += 16;
  }
#endif
  while (q < end) {
    auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++q;
  }
  return static_cast<std::size_t>(q - p);
}

}  // namespace

// The position reported is wherever p_ stands, so callers put p_ on the offending byte first.
// Returning false lets them fail in one statement.
bool TextReader::syntax(std::string_view what) {
  error_ = error_at(what, begin_, p_);
  state_ = State::syntax;
  return false;
}

// Marks an error about the meaning of well-formed text, such as a wrong type. The separate state
// lets name_field add a key to it and lets final_error put a syntax error found elsewhere first.
bool TextReader::fail(Error e) {
  error_ = std::move(e);
  state_ = State::content;
  return false;
}

bool TextReader::literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return syntax("EOF while parsing a value");
    if (*p_ != c) return syntax("expected ident");
    ++p_;
  }
  return true;
}

bool TextReader::read_bool(bool& out) {
  // Looks at one byte without an end check, so next_kind must have succeeded just before. The
  // first letter picks the word and literal then checks all of it, "t" included.
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

bool TextReader::read_null() { return literal("null"); }

bool TextReader::read_number(Number& out) {
  const char* start = p_;
  auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (*p_ == '-') ++p_;
  if (p_ == end_) return syntax("EOF while parsing a value");
  bool plain = true;
  // JSON allows no leading zeros: "0" and "0.5" pass, "01" stops at the second digit.
  if (*p_ == '0') {
    ++p_;
    if (digit()) return syntax("invalid number");
  } else if (digit()) {
    while (digit()) ++p_;
  } else {
    return syntax("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    plain = false;
    ++p_;
    if (!digit()) return syntax(p_ == end_ ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    plain = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) return syntax(p_ == end_ ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++p_;
  }
  const bool negative = *start == '-';
  // The minus sign is not a digit. Eighteen digits reach at most 999999999999999999, which is
  // below 2^63, so the loop below can neither wrap nor make the negation overflow.
  const std::size_t digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
  if (plain && digits <= 18) {
    // Fits 64 bits whatever the digits: no need for the general rule.
    std::uint64_t v = 0;
    for (const char* q = start + (negative ? 1 : 0); q < p_; ++q) v = v * 10 + static_cast<std::uint64_t>(*q - '0');
    if (negative) {
      out.kind = Kind::Int;
      out.i = -static_cast<std::int64_t>(v);
    } else {
      out.kind = Kind::Uint;
      out.u = v;
    }
    return true;
  }
  auto number = json::read_number(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  if (!number) {
    // Back to the first character, so that the error names where the number begins and not where
    // it ends.
    p_ = start;
    return syntax("number out of range");
  }
  out = *number;
  return true;
}

bool TextReader::read_hex4(std::uint32_t& out) {
  // Shifts in four bits per digit, so "20AC" becomes 0x20AC. Any four digits pass here; what they
  // mean as a character, surrogates included, is for the caller to judge.
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return syntax("EOF while parsing a string");
    int h = hex_value(*p_);
    if (h < 0) return syntax("invalid escape");
    out = (out << 4) | static_cast<std::uint32_t>(h);
    ++p_;
  }
  return true;
}

// Expects p_ on the opening quote. The result is a view of the input when the string holds no
// escape, otherwise of scratch_, which the next string with an escape overwrites. Callers
// therefore copy what they keep before they read on.
bool TextReader::read_string(std::string_view& result) {
  // Most strings are plain: one scan to the closing quote.
  {
    const char* start = p_ + 1;
    const char* close = start + plain_run(start, end_);
    if (close < end_ && *close == '"') {
      result = std::string_view(start, static_cast<std::size_t>(close - start));
      p_ = close + 1;
      return true;
    }
  }
  ++p_;  // the opening quote
  // Plain strings (no escape) are viewed straight in the input.
  const char* first = p_;
  // Stays true until the first escape. Valid non-ASCII text alone does not end it, so such strings
  // are viewed in the input without a copy.
  bool plain = true;
  std::string& out = scratch_;
  while (true) {
    const char* run = p_;
    p_ += plain_run(p_, end_);
    if (!plain) out.append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return syntax("EOF while parsing a string");
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      result = plain ? std::string_view(first, static_cast<std::size_t>(p_ - first)) : std::string_view(out);
      ++p_;
      return true;
    }
    if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return syntax("invalid UTF-8 in string");
      if (!plain) out.append(p_, n);
      p_ += n;
      continue;
    }
    // Escape.
    if (plain) {
      // From the first escape on, the decoded text differs from the input. What was passed so far
      // is copied once into scratch_, and later runs are appended to it.
      plain = false;
      out.assign(first, static_cast<std::size_t>(p_ - first));
    }
    ++p_;
    if (p_ == end_) return syntax("EOF while parsing a string");
    char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return syntax("unexpected end of hex escape");
          p_ += 2;
          std::uint32_t lo;
          if (!read_hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return syntax("lone leading surrogate in hex escape");
          // Joins the two halves of a surrogate pair, ten bits from each: D83D and DE00 give
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        // The escape letter was already consumed; stepping back puts the error on it.
        --p_;
        return syntax("invalid escape");
    }
  }
}

bool TextReader::begin_object() {
  // Checked before the depth is raised. The limit bounds the recursion of skip_value, Parser and
  // decode_tree, each of which goes one level deeper only through here or begin_array.
  if (depth_ + 1 > max_depth_) return syntax("recursion limit exceeded");
  ++depth_;
  ++p_;  // {
  skip_ws();
  return true;
}

// Leaves p_ at the start of the member's value, or past the closing brace with more false. The
// caller sets first to true once per object, must consume each value before calling again, and has
// to copy the key before reading the value if it needs it later, since the key may lie in
// scratch_.
bool TextReader::next_key(bool& first, std::string_view& key, bool& more) {
  if (first) {
    first = false;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      // Balances begin_object. The depth falls where the closing brace is consumed, so a caller
      // has no end call to make.
      --depth_;
      more = false;
      return true;
    }
  } else {
    skip_ws();
    if (p_ == end_) return syntax("EOF while parsing an object");
    if (*p_ == ',') {
      ++p_;
      skip_ws();
    } else if (*p_ == '}') {
      ++p_;
      --depth_;
      more = false;
      return true;
    } else {
      return syntax("expected `,` or `}`");
    }
  }
  if (p_ == end_) return syntax("EOF while parsing an object");
  // A closing brace can reach this point only after a comma, because the first pass and the branch
  // above have handled it elsewhere; hence the different message.
  if (*p_ != '"') return syntax(*p_ == '}' ? "trailing comma" : "key must be a string");
  // Keys are nearly always plain: viewed here, without the escape handling.
  const char* start = p_ + 1;
  const char* close = start + plain_run(start, end_);
  if (close < end_ && *close == '"') {
    key = std::string_view(start, static_cast<std::size_t>(close - start));
    p_ = close + 1;
  } else if (!read_string(key)) {
    return false;
  }
  skip_ws();
  if (p_ == end_) return syntax("EOF while parsing an object");
  if (*p_ != ':') return syntax("expected `:`");
  ++p_;
  skip_ws();
  more = true;
  return true;
}

bool TextReader::begin_array() {
  if (depth_ + 1 > max_depth_) return syntax("recursion limit exceeded");
  ++depth_;
  ++p_;  // [
  skip_ws();
  return true;
}

// The array counterpart of next_key, with the same use of first and more. When it sets more, p_
// stands where the item should begin; whether a value is really there is left to the code that
// reads it.
bool TextReader::next_item(bool& first, bool& more) {
  if (first) {
    first = false;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      more = false;
      return true;
    }
    more = true;
    return true;
  }
  skip_ws();
  if (p_ == end_) return syntax("EOF while parsing a list");
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    // Refused here because the caller would otherwise try to read the bracket as a value and
    // report something less clear.
    if (p_ < end_ && *p_ == ']') return syntax("trailing comma");
    more = true;
    return true;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  return syntax("expected `,` or `]`");
}

// Checks the value as strictly as a real read does: strings go through escapes and UTF-8, numbers
// through the range test. That is why final_error can use it as a syntax check.
bool TextReader::skip_value() {
  Kind kind;
  if (!next_kind(kind)) return false;
  switch (kind) {
    case Kind::String: {
      std::string_view s;
      return read_string(s);
    }
    case Kind::Bool: {
      bool b;
      return read_bool(b);
    }
    case Kind::Null: return read_null();
    case Kind::Object: {
      if (!begin_object()) return false;
      bool first = true, more = false;
      std::string_view key;
      while (true) {
        if (!next_key(first, key, more)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    case Kind::Array: {
      if (!begin_array()) return false;
      bool first = true, more = false;
      while (true) {
        if (!next_item(first, more)) return false;
        if (!more) return true;
        if (!skip_value()) return false;
      }
    }
    // next_kind reports a number as Float whatever its spelling; only read_number tells Uint, Int
    // and Float apart.
    default: {
      Number n;
      return read_number(n);
    }
  }
}

bool TextReader::finish() {
  skip_ws();
  // Only white space may follow the value. A reader that never calls this accepts "1 2" as 1.
  if (p_ != end_) return syntax("trailing characters");
  return true;
}

bool TextReader::type_mismatch(std::string_view expected) {
  // Reads the unexpected value into a temporary tree so that the message can describe it. If the
  // value itself is malformed, that syntax error stands instead. The result is false either way,
  // so decoders return it directly.
  Document doc;
  if (!read_node(doc)) return false;
  return fail(type_error(doc, expected));
}

Error TextReader::final_error() {
  if (state_ == State::content) {
    // Content errors are raised in mid-text, where the rest has not been seen yet. The whole text
    // is read again from the start, and a syntax error anywhere in it takes the place of the
    // content error.
    TextReader check(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)), max_depth_);
    if (!check.skip_value() || !check.finish()) return check.take_error();
  }
  return std::move(error_);
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// Containers at least this long take the parser's item stack over whole
// instead of copying it, when it holds nothing else.
constexpr std::size_t kAdoptItems = 4096;

// Builds the tree of one value from a text reader's tokens.
class Parser {
 public:
  Parser(TextReader& reader, Document& doc) : r_(reader), builder_(doc) {}

  bool parse_value(Node& out) {
    Kind kind;
    if (!r_.next_kind(kind)) return false;
    switch (kind) {
      case Kind::Object: return parse_object(out);
      case Kind::Array: return parse_array(out);
      case Kind::String: {
        std::string_view s;
        if (!r_.read_string(s)) return false;
        out.kind = Kind::String;
        // Copied into the arena, since s may view scratch_ and the document is meant to outlive
        // the input text.
        out.text = builder_.store(s);
        return true;
      }
      case Kind::Bool: {
        bool b;
        if (!r_.read_bool(b)) return false;
        out.kind = Kind::Bool;
        out.boolean = b;
        return true;
      }
      case Kind::Null:
        if (!r_.read_null()) return false;
        out.kind = Kind::Null;
        return true;
      default: {
        Number number;
        if (!r_.read_number(number)) return false;
        out.kind = number.kind;
        switch (number.kind) {
          case Kind::Uint: out.u = number.u; break;
          case Kind::Int: out.i = number.i; break;
          default: out.f = number.f; break;
        }
        return true;
      }
    }
  }

 private:
  // Moves the nodes pushed since `base` into the arena.
  Span<Node> close_items(std::size_t base) {
    std::size_t count = items_.size() - base;
    // A base of 0 means that no enclosing array has items waiting below these. That also holds for
    // the inner array of [[...]] while it is the first item. Otherwise the vector would carry off
    // items that belong to the outer arrays.
    if (base == 0 && count >= kAdoptItems) {
      Span<Node> kept = builder_.adopt(std::move(items_));
      // A moved-from vector has no promised content, so the stack is replaced by one that is known
      // to be empty.
      items_ = std::vector<Node>();
      return kept;
    }
    // Copies the top of the stack into the arena, then cuts the stack back to where this array
    // began, leaving the outer arrays' items in place.
    Span<Node> kept = builder_.store(items_.data() + base, count);
    items_.resize(base);
    return kept;
  }

  Span<Member> close_members(std::size_t base) {
    std::size_t count = members_.size() - base;
    Span<Member> kept = builder_.store(members_.data() + base, count);
    members_.resize(base);
    return kept;
  }

  bool parse_array(Node& out) {
    if (!r_.begin_array()) return false;
    // An index and not a pointer, because nested arrays push onto the same vector and may make it
    // reallocate. In [1,[2,3]] the inner array starts at base 1, moves 2 and 3 to the arena, and
    // its own node then becomes the item at index 1.
    const std::size_t base = items_.size();
    bool first = true, more = false;
    while (true) {
      if (!r_.next_item(first, more)) return false;
      if (!more) break;
      Node item;
      if (!parse_value(item)) return false;
      items_.push_back(item);
    }
    out.kind = Kind::Array;
    out.items = close_items(base);
    return true;
  }

  bool parse_object(Node& out) {
    if (!r_.begin_object()) return false;
    const std::size_t base = members_.size();
    bool first = true, more = false;
    std::string_view key;
    while (true) {
      if (!r_.next_key(first, key, more)) return false;
      if (!more) break;
      Member m;
      // Stored before the value is parsed: the key may be a view of scratch_, which a string
      // inside the value can overwrite.
      m.key = builder_.store(key);
      if (!parse_value(m.value)) return false;
      members_.push_back(m);
    }
    out.kind = Kind::Object;
    out.members = close_members(base);
    return true;
  }

  TextReader& r_;
  DocumentBuilder builder_;
  std::vector<Node> items_;      // items of the arrays being read, innermost last
  std::vector<Member> members_;  // members of the objects being read, innermost last
};

}  // namespace

bool TextReader::read_node(Document& out) {
  Parser parser(*this, out);
  Node root;
  if (!parser.parse_value(root)) return false;
  // Copies only the root node into the document; the spans in it point to blocks that the document
  // already owns. Reading stops after one value, so a caller with a whole text still has to call
  // finish, as parse does.
  static_cast<Node&>(out) = root;
  return true;
}

Result<Document> parse(std::string_view text, int max_depth) {
  Document doc;
  TextReader reader(text, max_depth);
  if (!reader.read_node(doc) || !reader.finish()) return fail(reader.take_error());
  return Result<Document>(std::move(doc));
}

// Copies everything, so the result does not depend on the document. A repeated key is assigned
// again and the last value remains.
Value to_tree(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return Value(nullptr);
    case Kind::Bool: return Value(n.boolean);
    case Kind::Int: return Value(n.i);
    case Kind::Uint: return Value(n.u);
    case Kind::Float: return Value(n.f);
    case Kind::String: return Value(std::string(n.text));
    case Kind::Array: {
      Value v = Value::array();
      for (const auto& item : n.items) v.push_back(to_tree(item));
      return v;
    }
    case Kind::Object: {
      Value v = Value::object();
      for (const auto& m : n.members) v[std::string(m.key)] = to_tree(m.value);
      return v;
    }
  }
  return Value(nullptr);
}

namespace {
std::string format_float(double d) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? ptr : buf);
  // to_chars writes the shortest digits that read back to the same double, which for 3.0 is "3".
  // The added ".0" makes it read back as a float and not as an integer; a text with an exponent
  // already does.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

// Names the place that a byte offset falls in, by tracking brackets, commas and strings without
// checking the syntax. For {"a":[1,{"b":2}]} and an offset at the 2, the frames are key a, index 1
// and key b, which gives "a[1].b". An empty result means the top level.
std::string path_at(std::string_view text, std::size_t offset) {
  struct Frame {
    bool object;
    std::string key;
    std::size_t index = 0;
    bool at_key = true;  // objects: the next string is a key
  };
  std::vector<Frame> stack;
  std::string last_string;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c == '"') {
      // A string: its text (escapes kept as written; keys seldom hold any).
      std::size_t j = i + 1;
      while (j < end && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      last_string.assign(text.substr(i + 1, std::min(j, end) - i - 1));
      if (!stack.empty() && stack.back().object && stack.back().at_key) {
        stack.back().key = last_string;
        stack.back().at_key = false;
      }
      i = j;
    } else if (c == '{' || c == '[') {
      stack.push_back(Frame{c == '{', {}, 0, true});
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
    } else if (c == ',' && !stack.empty()) {
      // A comma in an object means that a key comes next; in an array it moves on to the next
      // index. Commas inside nested containers went to their own frames.
      if (stack.back().object) stack.back().at_key = true;
      else ++stack.back().index;
    }
  }
  std::string out;
  for (const auto& f : stack) {
    if (f.object) {
      if (f.at_key) break;  // between members: the object itself
      if (!out.empty()) out += '.';
      out += excerpt(f.key, 64);
    } else {
      out += fmt::format("[{}]", f.index);
    }
  }
  return out;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    // Int and Uint read the same in messages, since the difference is only how the number was
    // stored.
    case Kind::Int: return fmt::format("integer `{}`", n.i);
    case Kind::Uint: return fmt::format("integer `{}`", n.u);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(n.f));
    case Kind::String: {
      std::string s = "string ";
      append_escaped(s, excerpt(n.text));
      return s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error type_error(const Node& n, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

Error unknown_variant(std::string_view got, const std::string_view* names, std::size_t count) {
  std::string msg = "unknown variant `";
  msg += excerpt(got);
  msg += "`, expected ";
  if (count == 0) {
    msg += "no variants";
  } else if (count == 1) {
    msg += fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    msg += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    // Three or more names are listed in the order given: "one of `a`, `b`, `c`".
    msg += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) msg += ", ";
      msg += '`';
      msg += names[i];
      msg += '`';
    }
  }
  return Error(std::move(msg));
}

// ---------------------------------------------------------------------------
// Codecs

Result<void> Codec<std::string>::read(const Node& n, std::string& out) {
  if (n.kind != Kind::String) return fail(type_error(n, "a string"));
  // Copies out of the arena, so the field does not depend on the document.
  out = n.text;
  return {};
}

Result<void> Codec<PathOrId>::read(const Node& n, PathOrId& out) {
  if (n.kind != Kind::String) return fail(type_error(n, "a string"));
  if (n.text.find('\0') != std::string_view::npos) return fail(std::string(kNulRefused));
  out = std::string(n.text);
  return {};
}

Error name_field(std::string_view key, Error e) {
  // The codec does not know which field it fills, so the key is added here on the way out. Once
  // added, the text no longer equals kNulRefused, and enclosing fields pass the error on
  // unchanged: the innermost key is the one named.
  if (e.messages().size() == 1 && e.message() == kNulRefused) return Error(fmt::format("`{}` {}", key, kNulRefused));
  return e;
}

void TextReader::name_field(std::string_view key) {
  // A syntax error already carries its line and column and stays as it is.
  if (state_ == State::content) error_ = json::name_field(key, std::move(error_));
}

Result<void> Codec<bool>::read(const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return fail(type_error(n, "a boolean"));
  out = n.boolean;
  return {};
}

Result<void> Codec<double>::read(const Node& n, double& out) {
  switch (n.kind) {
    // Integers are accepted for a double field. Beyond 2^53 the conversion may round.
    case Kind::Int: out = static_cast<double>(n.i); return {};
    case Kind::Uint: out = static_cast<double>(n.u); return {};
    case Kind::Float: out = n.f; return {};
    default: return fail(type_error(n, "f64"));
  }
}

// Takes either integer kind, since the parser stores 5 as Uint and -5 as Int. Floats are refused
// even when whole, so 1.0 is a type error. max must not be negative, because it is compared as an
// unsigned number.
Result<std::int64_t> read_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view name) {
  if (n.kind == Kind::Int) {
    if (n.i < min || n.i > max) return failf("invalid value: integer `{}`, expected {}", n.i, name);
    return n.i;
  }
  if (n.kind == Kind::Uint) {
    if (n.u > static_cast<std::uint64_t>(max)) return failf("invalid value: integer `{}`, expected {}", n.u, name);
    return static_cast<std::int64_t>(n.u);
  }
  return fail(type_error(n, name));
}

Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
  if (n.kind == Kind::Uint) {
    if (n.u > max) return failf("invalid value: integer `{}`, expected {}", n.u, name);
    return n.u;
  }
  if (n.kind == Kind::Int) {
    // The minus sign alone does not refuse a number: "-0" is stored as Int 0 and gives 0.
    if (n.i < 0) return failf("invalid value: integer `{}`, expected {}", n.i, name);
    return static_cast<std::uint64_t>(n.i);
  }
  return fail(type_error(n, name));
}

Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

bool Codec<PathOrId>::decode(TextReader& r, PathOrId& out) {
  Kind k;
  if (!r.next_kind(k)) return false;
  if (k != Kind::String) return r.type_mismatch("a string");
  std::string_view s;
  if (!r.read_string(s)) return false;
  // The string was read in full, so the reader is past it and the text so far is well formed; this
  // is a content error and not a syntax error.
  if (s.find('\0') != std::string_view::npos) return r.fail(Error(std::string(kNulRefused)));
  out.assign(s);
  return true;
}

bool Codec<std::string>::decode(TextReader& r, std::string& out) {
  Kind k;
  if (!r.next_kind(k)) return false;
  if (k != Kind::String) return r.type_mismatch("a string");
  std::string_view s;
  if (!r.read_string(s)) return false;
  // A fresh string is built in one step (assign goes through the general
  // replace path).
  if (out.capacity() < s.size()) {
    out = std::string(s);
  } else {
    out.assign(s);
  }
  return true;
}

bool Codec<bool>::decode(TextReader& r, bool& out) {
  Kind k;
  if (!r.next_kind(k)) return false;
  if (k != Kind::Bool) return r.type_mismatch("a boolean");
  return r.read_bool(out);
}

namespace {
Node number_node(const Number& n) {
  Node node;
  node.kind = n.kind;
  switch (n.kind) {
    case Kind::Uint: node.u = n.u; break;
    case Kind::Int: node.i = n.i; break;
    default: node.f = n.f; break;
  }
  return node;
}
}  // namespace

bool Codec<double>::decode(TextReader& r, double& out) {
  Kind k;
  if (!r.next_kind(k)) return false;
  // Float stands for any number at this point; the switch below converts by the kind that
  // read_number found.
  if (k != Kind::Float) return r.type_mismatch("f64");
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Kind::Int: out = static_cast<double>(n.i); break;
    case Kind::Uint: out = static_cast<double>(n.u); break;
    default: out = n.f; break;
  }
  return true;
}

bool decode_signed(TextReader& r, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
  Kind k;
  if (!r.next_kind(k)) return false;
  if (k != Kind::Float) return r.type_mismatch(name);
  Number n;
  if (!r.read_number(n)) return false;
  // The two tests cover the values that fit. The rest goes through read_signed, so streamed and
  // tree reading refuse with the same words and the rule stays in one place.
  if (n.kind == Kind::Int && n.i >= min && n.i <= max) {
    out = n.i;
    return true;
  }
  if (n.kind == Kind::Uint && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  auto res = read_signed(number_node(n), min, max, name);
  if (!res) return r.fail(std::move(res).error());
  out = *res;
  return true;
}

bool decode_unsigned(TextReader& r, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  Kind k;
  if (!r.next_kind(k)) return false;
  if (k != Kind::Float) return r.type_mismatch(name);
  Number n;
  if (!r.read_number(n)) return false;
  // Same split as in decode_signed: the usual case is settled here, and read_unsigned handles
  // "-0", floats and the error texts.
  if (n.kind == Kind::Uint && n.u <= max) {
    out = n.u;
    return true;
  }
  auto res = read_unsigned(number_node(n), max, name);
  if (!res) return r.fail(std::move(res).error());
  out = *res;
  return true;
}

namespace {
// The tree value of the next value, as `to_tree` makes it of the parsed node.
bool decode_tree(TextReader& r, Value& out) {
  Kind k;
  if (!r.next_kind(k)) return false;
  switch (k) {
    case Kind::Null:
      out = nullptr;
      return r.read_null();
    case Kind::Bool: {
      bool b;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case Kind::String: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case Kind::Array: {
      out = Value::array();
      if (!r.begin_array()) return false;
      bool first = true, more = false;
      while (true) {
        if (!r.next_item(first, more)) return false;
        if (!more) return true;
        Value item;
        if (!decode_tree(r, item)) return false;
        out.push_back(std::move(item));
      }
    }
    case Kind::Object: {
      out = Value::object();
      if (!r.begin_object()) return false;
      bool first = true, more = false;
      std::string_view key;
      while (true) {
        if (!r.next_key(first, key, more)) return false;
        if (!more) return true;
        std::string name(key);  // the value may reuse the key's buffer
        Value item;
        if (!decode_tree(r, item)) return false;
        out[std::move(name)] = std::move(item);  // a repeated key: the last one wins
      }
    }
    default: {
      Number n;
      if (!r.read_number(n)) return false;
      switch (n.kind) {
        case Kind::Uint: out = n.u; break;
        case Kind::Int: out = n.i; break;
        default: out = n.f; break;
      }
      return true;
    }
  }
}
}  // namespace

bool Codec<Value>::decode(TextReader& r, Value& out) { return decode_tree(r, out); }

// Fills the registered fields from one object by linear search. The first bad field ends the read,
// and fields stored before it keep their new values. Nothing here clears the seen marks, so a
// second read with the same slots would report duplicates.
Result<void> RecordReader::read(const Node& object, std::string_view ignore) {
  if (object.kind != Kind::Object) return fail(type_error(object, "a map"));
  for (const auto& m : object.members) {
    if (!ignore.empty() && m.key == ignore) continue;
    Slot* slot = nullptr;
    for (auto& s : slots_) {
      if (s.key == m.key) {
        slot = &s;
        break;
      }
    }
    if (!slot) continue;  // unknown keys are skipped
    // Only registered keys are tracked: a repeated unknown or ignored key passes unnoticed.
    if (slot->seen) return failf("duplicate field `{}`", slot->key);
    slot->seen = true;
    if (auto read = slot->fn(m.value, slot->out); !read) return fail(name_field(slot->key, std::move(read).error()));
  }
  // Checked after all members, because JSON members may come in any order.
  for (const auto& s : slots_) {
    if (s.required && !s.seen) return failf("missing field `{}`", s.key);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Writers

namespace {

// Bytes that are copied as they are: printable ASCII but the quote and the
// backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// Whether none of eight bytes needs a second look: no byte below 0x20, none
// from 0x80 up, no quote, no backslash. The test may flag a word that is all
// plain (a borrow runs on), never miss one that is not.
bool word_is_plain(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Each part leaves the high bit set in a byte that needs care. For 0x0A, 0x0A - 0x20 = 0xEA
  // keeps its high bit after the mask; for 0x41 the difference is 0x21 and it does not. The xor
  // turns a quote or backslash into a zero byte, which has_zero finds: 0 - 1 = 0xFF.
  const std::uint64_t flagged =
      (v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | has_zero(v ^ ('"' * kOnes)) | has_zero(v ^ ('\\' * kOnes));
  return flagged == 0;
}

// Whether all of a text shorter than sixteen bytes is plain, read as two
// words that may overlap (spaces, which are plain, fill what is missing).
bool short_is_plain(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kSpaces = 0x2020202020202020ull;
  std::uint64_t first = kSpaces, last = kSpaces;
  // The overlap covers every length without a loop: for 11 bytes the words are bytes 0 to 7 and 3
  // to 10, for 5 bytes 0 to 3 and 1 to 4. Byte order does not matter, as only the presence of a
  // special byte counts.
  if (n >= 8) {
    std::memcpy(&first, p, 8);
    std::memcpy(&last, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    first = (kSpaces << 32) | a;
    last = (kSpaces << 32) | b;
  } else {
    for (std::size_t i = 0; i < n; ++i) first = (first << 8) | p[i];
  }
  return word_is_plain(first) && word_is_plain(last);
}

// How many bytes at the start of `s` are copied as they are.
std::size_t plain_prefix(std::string_view s) {
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  auto* p = begin;
  auto* end = p + s.size();
  if (s.size() < 16) {
    // The quick test only says whether the whole text is plain. If not, the table loop finds where
    // the plain part stops.
    if (short_is_plain(p, s.size())) return s.size();
    while (p < end && kPlain[*p]) ++p;
    return static_cast<std::size_t>(p - begin);
  }
#if defined(__SSE2__)
  // Sixteen bytes at a time. Compared as signed bytes, everything from 0x80 up
  // is below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  auto flagged = [&](const unsigned char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i bad =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    return static_cast<unsigned>(_mm_movemask_epi8(bad));
  };
  for (; end - p >= 16; p += 16) {
    if (const unsigned m = flagged(p)) return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(__builtin_ctz(m));
  }
  const auto left = static_cast<std::size_t>(end - p);
  if (left == 0) return s.size();
  // The sixteen bytes that end the text; those before `p` were plain.
  const unsigned m = flagged(end - 16) >> (16 - left);
  if (m == 0) return s.size();
  return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(__builtin_ctz(m));
#else
  for (std::uint64_t w; end - p >= 8 && (std::memcpy(&w, p, 8), word_is_plain(w));) p += 8;
  while (p < end && kPlain[*p]) ++p;
  return static_cast<std::size_t>(p - begin);
#endif
}

// Where escaped text goes: a string, or a writer's buffer.
template <class Out>
void escape_into(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    const unsigned char* run = p;
    p += plain_prefix(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(p, end);
      if (n == 0) {
        out.append(kReplacement.data(), kReplacement.size());
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t len = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\b': esc[1] = 'b'; break;
      case '\f': esc[1] = 'f'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '\t': esc[1] = 't'; break;
      default:
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0xF];
        len = 6;
    }
    out.append(esc, len);
  }
  out.push_back('"');
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) { escape_into(out, s); }

// True when the quoted form is just the text between two quotes. Valid non-ASCII text gives false,
// although it would be written unchanged.
bool is_plain_text(std::string_view s) { return plain_prefix(s) == s.size(); }

// Gives the text with its quotes and escapes, in the form that quoted_key and quoted_string
// expect; a string written often need be escaped only once.
std::string quoted(std::string_view s) {
  std::string out;
  escape_into(out, s);
  return out;
}

// A writer's buffer as an output of `escape_into`.
struct ChunkOut {
  TextWriter& w;
  void push_back(char c) { w.put(c); }
  void append(const char* p, std::size_t n) { w.put(p, n); }
};

void TextWriter::put_long(const char* p, std::size_t n) {
  // What is buffered comes before this text, so it has to reach out_ first. The chunk is empty
  // afterwards, and a text of at most half its size can be copied to its start.
  flush();
  if (n > kChunk / 2) {
    // Room for what follows as well: a long text (a prompt of megabytes)
    // is copied once, not again when the next few bytes outgrow it.
    if (out_.capacity() - out_.size() < n) out_.reserve(out_.size() + n + n / 8 + 8 * kChunk);
    out_.append(p, n);
    return;
  }
  std::memcpy(chunk_, p, n);
  used_ = n;
}

// Moves the buffered bytes into out_. Until this runs, out_ lacks the latest output, so it must
// not be read in between.
void TextWriter::flush() {
  if (used_ == 0) return;
  out_.append(chunk_, used_);
  used_ = 0;
}

void TextWriter::put_escaped(std::string_view s) {
  const std::size_t plain = plain_prefix(s);
  // The 2 is for the quotes. The test keeps the direct writes below inside the chunk.
  if (plain == s.size() && s.size() + 2 <= kChunk - used_) {
    // Nothing to escape and room for it: the common case, in one piece.
    chunk_[used_++] = '"';
    if (plain > 0) std::memcpy(chunk_ + used_, s.data(), plain);
    used_ += plain;
    chunk_[used_++] = '"';
    return;
  }
  if (plain == s.size()) {
    // A long text with nothing to escape: copied as it is, not looked at again.
    put('"');
    put_long(s.data(), s.size());
    put('"');
    return;
  }
  // Some byte needs an escape or a UTF-8 check, so the text goes through escape_into, which writes
  // by way of put and its buffering.
  ChunkOut out{*this};
  escape_into(out, s);
}

void TextWriter::newline_indent() {
  put('\n');
  // Two spaces for each container still open. Callers change the stack first when the line belongs
  // to another level.
  for (std::size_t i = 0; i < stack_.size() * 2; ++i) put(' ');
}

void TextWriter::before_value() {
  // After a key, the comma and the indentation were written before the key, so the value follows
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  // Each stack entry is true while its container is still empty. For [1,2] the entry starts true,
  // the 1 clears it without a comma, and the 2 then gets one.
  if (!stack_.back()) put(',');
  stack_.set_back(false);
  if (pretty_) newline_indent();
}

void TextWriter::begin_object() {
  before_value();
  put('{');
  // Pushed after before_value, which has to see the parent's entry and not this new one.
  stack_.push_back(true);
}

void TextWriter::end_object() {
  bool empty = stack_.back();
  // Popped before the line break, so the closing brace lines up with the line that opened the
  // object. An empty object stays "{}" even when pretty.
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  put('}');
  value_done();
}

void TextWriter::begin_array() {
  before_value();
  put('[');
  stack_.push_back(true);
}

void TextWriter::end_array() {
  bool empty = stack_.back();
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  put(']');
  value_done();
}

void TextWriter::begin_key() {
  // Reads the top of the stack unchecked, so an object must be open. This does for a member what
  // before_value does for an array item.
  if (!stack_.back()) put(',');
  stack_.set_back(false);
  if (pretty_) newline_indent();
}

void TextWriter::end_key() {
  put(':');
  if (pretty_) put(' ');
  after_key_ = true;
}

void TextWriter::key(std::string_view k) {
  begin_key();
  put_escaped(k);
  end_key();
}

void TextWriter::quoted_key(std::string_view quoted) {
  begin_key();
  // Written as it is, with no check: the caller passes text that is already escaped and in quotes.
  put(quoted.data(), quoted.size());
  end_key();
}

void TextWriter::quoted_string(std::string_view quoted) {
  before_value();
  put(quoted.data(), quoted.size());
  value_done();
}

void TextWriter::string(std::string_view s) {
  before_value();
  put_escaped(s);
  value_done();
}

void TextWriter::boolean(bool b) {
  before_value();
  if (b) {
    put("true", 4);
  } else {
    put("false", 5);
  }
  value_done();
}

void TextWriter::null() {
  before_value();
  put("null", 4);
  value_done();
}

void TextWriter::integer(std::int64_t v) {
  before_value();
  // The longest int64, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and ec needs no test. The largest uint64 has 20 digits as well.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(buf, static_cast<std::size_t>(ptr - buf));
  value_done();
}

void TextWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(buf, static_cast<std::size_t>(ptr - buf));
  value_done();
}

void TextWriter::floating(double v) {
  // JSON has no spelling for infinities or NaN, so null is written. This comes before
  // before_value, because null calls that itself and a second call would add another comma.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  const std::string text = format_float(v);
  put(text.data(), text.size());
  value_done();
}

namespace {
template <typename W>
void write_tree(W& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: w.null(); return;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); return;
    case Value::value_t::number_integer: w.integer(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: w.unsigned_integer(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: w.floating(v.get<double>()); return;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); return;
    case Value::value_t::binary: w.null(); return;
    case Value::value_t::array:
      if (w.depth() >= kMaxDepth) {
        w.null();
        return;
      }
      w.begin_array();
      for (const auto& item : v) write_tree(w, item);
      w.end_array();
      return;
    case Value::value_t::object:
      if (w.depth() >= kMaxDepth) {
        w.null();
        return;
      }
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_tree(w, it.value());
      }
      w.end_object();
      return;
  }
}
}  // namespace

void TextWriter::value(const Value& v) { write_tree(*this, v); }

std::string dump(const Value& v) {
  std::string out;
  TextWriter w(out);
  w.value(v);
  return out;
}

std::string dump_pretty(const Value& v) {
  std::string out;
  TextWriter w(out, true);
  w.value(v);
  return out;
}

// Finds where the next value goes: the root, the member named by the last key, or a new last item.
// stack_ holds pointers into the tree. They stay valid because only the innermost open container
// grows, and its parents do not change until it is closed.
Value* ValueWriter::slot() {
  if (stack_.empty()) return &root_;
  Value* parent = stack_.back();
  if (parent->is_object()) return &(*parent)[pending_key_];
  parent->push_back(nullptr);
  return &parent->back();
}

void ValueWriter::begin_object() {
  Value* s = slot();
  *s = Value::object();
  stack_.push_back(s);
}
void ValueWriter::end_object() { stack_.pop_back(); }
void ValueWriter::begin_array() {
  Value* s = slot();
  *s = Value::array();
  stack_.push_back(s);
}
void ValueWriter::end_array() { stack_.pop_back(); }
// The key waits here until slot uses it. A nested object may overwrite it freely, since
// begin_object has placed that object under its own key by then.
void ValueWriter::key(std::string_view k) { pending_key_.assign(k); }
// Replaces bad UTF-8 just as the text writer does, so both give the same text for the same input.
// Valid text is checked and then copied unchanged.
void ValueWriter::string(std::string_view s) {
  *slot() = is_valid_utf8(s) ? std::string(s) : sanitize_utf8(s);
}
void ValueWriter::boolean(bool b) { *slot() = b; }
void ValueWriter::null() { *slot() = nullptr; }
void ValueWriter::integer(std::int64_t v) { *slot() = v; }
void ValueWriter::unsigned_integer(std::uint64_t v) { *slot() = v; }
// Follows TextWriter::floating, so a value that is not finite becomes null in both outputs.
void ValueWriter::floating(double v) {
  if (std::isfinite(v)) *slot() = v;
  else *slot() = nullptr;
}
void ValueWriter::value(const Value& v) { write_tree(*this, v); }

}  // namespace korvane::json
