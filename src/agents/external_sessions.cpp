/*
 * Reads line-based JSON logs, finds such files in folders, compares working directories and runs a
 * command once under limits. Log reading is layered: a file is opened and checked, its plain or
 * zstd-compressed bytes are cut into trimmed lines, and each line goes to a JSON parser; the
 * streaming readers drop lines that do not parse, while the first-line reader reports them. File
 * searches return paths sorted by newest modification time. A one-shot run drains the child's
 * output, keeps the end of its error text, and ends the process group on a stop request or
 * timeout. The run limits are shared by the whole process.
 */
#include "agents/external_sessions.hpp"

#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <re2/re2.h>
#include <zstd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::agents::external_sessions {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Working directories.

namespace {

// Length of the White_Space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  // Reading past the end gives 0, which matches no continuation byte, so a character cut short is
  // not taken for a space.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned d = at(2);
    // After E2 80, the bytes 80 to 8A are U+2000 to U+200A, A8 and A9 are U+2028 and U+2029, and
    // AF is U+202F.
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the White_Space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c < 0x80) return 0;
  for (std::size_t n : {2u, 3u}) {
    // The space must fill the whole suffix. For text ending in a space and "é", the last three
    // bytes start with a space of length 1, not 3, so nothing is cut from the end.
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes, so it must not outlive them. Whitespace inside the
// text stays.
std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// Changes the text only and never looks at the disk: "C:\work\" becomes "C:/work" and blank text
// stays empty. Text made only of slashes becomes "/", so that it is not confused with no
// directory.
std::string normalize_cwd(std::string_view cwd) {
  std::string out(trim_whitespace(cwd));
  if (out.empty()) return out;
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty()) return "/";
  return out;
}

// True when candidate is wanted or lies below it, judged by text alone, so links and ".." are not
// resolved. With "/w/app" wanted, "/w/app/src" matches, but "/w/app2" does not, as the byte after
// the prefix is no slash. An empty side never matches.
bool cwd_matches(std::string_view candidate, const fs::path& wanted) {
  std::string want = normalize_cwd(json::sanitize_utf8(wanted.native()));
  std::string have = normalize_cwd(candidate);
  if (want.empty() || have.empty()) return false;
  if (have == want) return true;
  return have.size() > want.size() && have.compare(0, want.size(), want) == 0 && have[want.size()] == '/';
}

// ---------------------------------------------------------------------------
// One JSON value per line.

namespace {

// A recursive-descent parser that moves one cursor, p_, over text it does not own. Each parsing
// method returns false on the first error and may leave p_ and its output half done, so after a
// failure both must be dropped. An instance serves one document, as nothing resets the cursor.
class LineParser {
 public:
  // `lone_surrogates`: a lone surrogate escape reads as U+FFFD instead of
  // refusing the line.
  explicit LineParser(std::string_view s, bool lone_surrogates = false)
      : p_(s.data()), end_(s.data() + s.size()), lone_surrogates_(lone_surrogates) {}

  // Only whitespace may follow the value, so two values on one line, or "nullx", are refused here
  // even though the first part parses.
  bool parse_document(json::Value& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // The depth is the number of containers around this value; only objects and arrays raise it. A
  // character that starts nothing else goes to number, which refuses it unless it is a digit or a
  // minus sign.
  bool value(json::Value& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  bool object(json::Value& out, int depth) {
    // Bounds the recursion, so deeply nested input is refused instead of using up the call stack.
    // Exactly json::kMaxDepth levels still pass.
    if (depth > json::kMaxDepth) return false;
    ++p_;  // '{'
    out = json::Value::object();
    auto& obj = out.get_ref<json::Value::object_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // One key string serves all members and keeps its buffer. It has to be cleared each time
    // because string() appends.
    std::string key;
    while (true) {
      skip_ws();
      if (p_ >= end_ || *p_ != '"') return false;
      key.clear();
      if (!string(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      json::Value v;
      if (!value(v, depth)) return false;
      // A repeated key keeps its last value: {"a":1,"a":2} gives 2.
      obj.insert_or_assign(key, std::move(v));
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        // The loop now demands another quoted key, so a comma before the closing brace fails.
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool array(json::Value& out, int depth) {
    if (depth > json::kMaxDepth) return false;
    ++p_;  // '['
    out = json::Value::array();
    auto& arr = out.get_ref<json::Value::array_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      // The element is added as null and then parsed in place, which saves a move. The vector
      // cannot grow while value() runs, as nested calls only touch that element, so the reference
      // stays valid.
      arr.emplace_back();
      if (!value(arr.back(), depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // The scan below applies the JSON grammar to find where the number ends, and json::read_number
  // then converts exactly that text.
  bool number(json::Value& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    // A leading zero stands alone: in "01" the number ends after 0, and the caller then refuses
    // the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    // The number rule of the strict parser: the same answer for every reader.
    auto number = json::read_number(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    if (!number) return false;
    // The kind decides whether the value is stored as unsigned, signed or floating point, so whole
    // numbers are not forced through a double.
    switch (number->kind) {
      case json::Kind::Uint: out = number->u; break;
      case json::Kind::Int: out = number->i; break;
      default: out = number->f; break;
    }
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The cursor moves only when all four digits are good. For "00e9" the value runs 0, 0, 14, 233,
  // which is U+00E9.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Steps over one multi-byte UTF-8 sequence at p_ (first byte >= 0x80).
  bool utf8_sequence() {
    // Malformed raw bytes refuse the line whatever lone_surrogates_ says; that setting concerns
    // escapes only.
    std::size_t n = json::utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                               reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) return false;
    p_ += n;
    return true;
  }

  // Advances p_ over plain string bytes (printable ASCII other than '"' and '\').
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i limit = _mm_set1_epi8(0x1f);
    // A full block must remain, so the 16-byte load never reads past end_. Shorter tails, and
    // builds without SSE2, use the byte loop below.
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Bytes <= 0x1f or >= 0x80 (signed compare: those are <= 0x1f).
      __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
      __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                 _mm_or_si128(ctl, high));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        // Bit k of the mask stands for byte k, so the count of trailing zeros is the distance to
        // the first special byte: for abc" the lowest set bit is 3 and p_ stops on the quote.
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
  }

  // The raw length of the string body at p_ (an upper bound of its decoded
  // size), without checking it.
  std::size_t raw_length() {
    const char* save = p_;
    while (true) {
      skip_plain();
      if (p_ >= end_ || *p_ == '"') break;
      // A backslash is skipped together with the byte after it, so an escaped quote does not end
      // the count. A backslash as the very last byte moves by one, which keeps p_ within end_.
      if (*p_ == '\\') p_ += (end_ - p_ >= 2) ? 2 : 1;
      else ++p_;
    }
    std::size_t len = static_cast<std::size_t>(p_ - save);
    p_ = save;
    return len;
  }

  bool string(std::string& out) {
    // Must be called with p_ on the opening quote. Decoded text is appended to out.
    ++p_;  // opening quote
    // Marks the first byte not yet copied. A string without escapes is thus copied in one piece at
    // the closing quote.
    const char* run = p_;
    bool reserved = false;
    while (true) {
      skip_plain();
      if (p_ >= end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      if (c < 0x20) return false;
      // Backslash escape: from the first one on, the string is built piece by
      // piece, so make room for the rest of it at once.
      if (!reserved) {
        reserved = true;
        std::size_t done = static_cast<std::size_t>(p_ - run);
        std::size_t rest = raw_length();
        if (done + rest > 64) out.reserve(out.size() + done + rest);
      }
      out.append(run, p_);
      ++p_;
      if (p_ >= end_) return false;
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
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            unsigned low = 0;
            const char* mark = p_;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              if (hex4(low) && low >= 0xdc00 && low <= 0xdfff) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              } else if (lone_surrogates_) {
                p_ = mark;
                cp = 0xfffd;
              } else {
                return false;
              }
            } else if (lone_surrogates_) {
              cp = 0xfffd;
            } else {
              return false;
            }
          } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            if (!lone_surrogates_) return false;
            cp = 0xfffd;
          }
          json::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }

  const char* p_;
  const char* end_;
  bool lone_surrogates_ = false;
};

// Whether the file begins with the zstd frame magic (the read position is
// left at the start).
bool is_zstd_file(int fd) {
  unsigned char magic[4] = {};
  ssize_t n = 0;
  do {
    n = ::pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  // A file shorter than four bytes is treated as plain text.
  return n == 4 && magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd;
}

// The lines of a zstd-compressed file, decoded as a stream: only a fixed
// input and output buffer and the line being assembled are held in memory.
// A frame cut short at the end (a file still being written) ends the lines
// with what was decoded; bytes that are no zstd frame fail the read.
Result<void> for_each_zstd_line(int fd, const fs::path& path, const std::function<bool(std::string_view)>& fn) {
  auto read_error = [&](Error e) { return fail(std::move(e).context(fmt::format("read {}", path.string()))); };
  // The deleter frees the decoder on every return path, including the error returns.
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  if (!stream) return read_error(Error::from_errno(ENOMEM));
  ZSTD_initDStream(stream.get());
  std::vector<char> in_buf(ZSTD_DStreamInSize());
  std::vector<char> out_buf(ZSTD_DStreamOutSize());
  std::string line;
  bool stopped = false;
  auto emit = [&](std::string_view text) {
    std::string_view trimmed = trim_whitespace(text);
    if (trimmed.empty()) return true;
    return fn(trimmed);
  };
  // Splits decoded bytes into lines; false once `fn` asked to stop.
  auto take = [&](const char* data, std::size_t len) {
    // The line buffer holds the unfinished end of earlier blocks. With "ab" and then "c\nd\n", the
    // first newline completes "abc" in the buffer, while "d" is handed out straight from the
    // decoded block. Either way the view given to fn is valid only during that call.
    while (len > 0) {
      const char* nl = static_cast<const char*>(std::memchr(data, '\n', len));
      if (!nl) {
        line.append(data, len);
        return true;
      }
      std::size_t part = static_cast<std::size_t>(nl - data);
      bool go_on = true;
      if (line.empty()) {
        go_on = emit(std::string_view(data, part));
      } else {
        line.append(data, part);
        go_on = emit(line);
        line.clear();
      }
      if (!go_on) return false;
      data = nl + 1;
      len -= part + 1;
    }
    return true;
  };
  while (!stopped) {
    ssize_t n = ::read(fd, in_buf.data(), in_buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error(Error::from_errno(errno));
    if (n == 0) break;
    ZSTD_inBuffer in{in_buf.data(), static_cast<std::size_t>(n), 0};
    // One input block can decode to far more than one output buffer, so the decoder is called
    // until the block is used up, and each piece is split before the buffer is filled again.
    while (in.pos < in.size && !stopped) {
      ZSTD_outBuffer out{out_buf.data(), out_buf.size(), 0};
      std::size_t rc = ZSTD_decompressStream(stream.get(), &out, &in);
      if (ZSTD_isError(rc)) return read_error(Error(ZSTD_getErrorName(rc)));
      if (!take(out_buf.data(), out.pos)) stopped = true;
    }
    // Output still held inside the decoder after the input ran out.
    while (!stopped) {
      ZSTD_inBuffer none{nullptr, 0, 0};
      ZSTD_outBuffer out{out_buf.data(), out_buf.size(), 0};
      std::size_t rc = ZSTD_decompressStream(stream.get(), &out, &none);
      if (ZSTD_isError(rc)) return read_error(Error(ZSTD_getErrorName(rc)));
      // An empty result means the decoder has nothing left, and more input is needed.
      if (out.pos == 0) break;
      if (!take(out_buf.data(), out.pos)) stopped = true;
    }
  }
  // The last line may have no newline after it.
  if (!stopped && !line.empty()) (void)emit(line);
  return {};
}

// Reads a file in fixed chunks and hands out its lines, trimmed; blank lines
// are passed over. `fn` returns false to stop early. A zstd-compressed file
// (a tool's archived log) is decoded on the fly.
Result<void> for_each_line(const fs::path& path, const std::function<bool(std::string_view)>& fn) {
  auto read_error = [&](int err) { return fail(Error::from_errno(err).context(fmt::format("read {}", path.string()))); };
  struct stat st {};
  auto opened = open_regular_file(path, st);
  if (!opened) return fail(std::move(opened).error());
  const int fd = *opened;
  // Closes the descriptor on every return below. The zstd reader only borrows it and must not
  // close it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The test uses pread, so both ways of reading still start at the first byte.
  if (is_zstd_file(fd)) return for_each_zstd_line(fd, path, fn);

  // Lines that lie inside one chunk are handed out in place. A line that
  // runs past the end of a chunk is measured by reading on to its end and is
  // then read again with pread into a buffer of exactly its size, so a long
  // line costs its own size once and never a doubling buffer.
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  auto emit = [&](std::string_view line) {
    line = trim_whitespace(line);
    if (line.empty()) return true;
    return fn(line);
  };
  auto read_some = [&](char* buf, std::size_t len) -> ssize_t {
    while (true) {
      ssize_t n = ::read(fd, buf, len);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  std::uint64_t chunk_off = 0;  // file offset of chunk[0]
  ssize_t n = read_some(chunk.get(), kChunk);
  if (n < 0) return read_error(errno);
  // Start of the next line within the chunk. At the top of the loop p is below n; whenever a
  // newline was the last byte of a chunk, the next chunk is read and p goes back to 0.
  std::size_t p = 0;
  while (n > 0) {
    const char* base = chunk.get();
    const char* nl = static_cast<const char*>(std::memchr(base + p, '\n', static_cast<std::size_t>(n) - p));
    if (nl) {
      if (!emit(std::string_view(base + p, static_cast<std::size_t>(nl - (base + p))))) return {};
      p = static_cast<std::size_t>(nl - base) + 1;
      if (p < static_cast<std::size_t>(n)) continue;
      // Advancing by the old n before each refill keeps chunk_off equal to the file offset of
      // chunk[0], on which the offsets for pread below depend.
      chunk_off += static_cast<std::uint64_t>(n);
      n = read_some(chunk.get(), kChunk);
      if (n < 0) return read_error(errno);
      p = 0;
      continue;
    }
    // The line continues past this chunk: find where it ends.
    const std::uint64_t line_off = chunk_off + p;
    std::uint64_t line_end = 0;
    while (true) {
      chunk_off += static_cast<std::uint64_t>(n);
      n = read_some(chunk.get(), kChunk);
      if (n < 0) return read_error(errno);
      // End of file also ends the line, so a last line without a newline is still handed out.
      if (n == 0) {
        line_end = chunk_off;
        p = 0;
        break;
      }
      const char* end = static_cast<const char*>(std::memchr(chunk.get(), '\n', static_cast<std::size_t>(n)));
      if (end) {
        p = static_cast<std::size_t>(end - chunk.get()) + 1;
        // With a chunk of 1048576 bytes, a line starting at 1048000 whose newline is byte 100 of
        // the next chunk ends at 1048676 and is 676 bytes long.
        line_end = chunk_off + static_cast<std::uint64_t>(end - chunk.get());
        break;
      }
    }
    std::string line(static_cast<std::size_t>(line_end - line_off), '\0');
    std::size_t got = 0;
    while (got < line.size()) {
      // Reading by offset leaves the file position alone, so the chunk in memory and the next read
      // still fit together.
      ssize_t r = ::pread(fd, line.data() + got, line.size() - got, static_cast<off_t>(line_off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return read_error(errno);
      if (r == 0) break;  // the file shrank meanwhile
      got += static_cast<std::size_t>(r);
    }
    line.resize(got);
    if (!emit(line)) return {};
    if (n == 0) break;
    if (p >= static_cast<std::size_t>(n)) {
      chunk_off += static_cast<std::uint64_t>(n);
      n = read_some(chunk.get(), kChunk);
      if (n < 0) return read_error(errno);
      p = 0;
    }
  }
  return {};
}

}  // namespace

// No value means that the line did not parse. A line holding JSON null gives a value that is null,
// so callers can tell the two apart.
std::optional<json::Value> parse_json_line(std::string_view line, LoneSurrogates lone) {
  json::Value v;
  LineParser parser(line, lone == LoneSurrogates::replace);
  if (!parser.parse_document(v)) return std::nullopt;
  return v;
}

// Lines that do not parse are skipped without a report, and reading always goes on to the end.
// After a read error, fn may already have received the values of earlier lines.
Result<void> for_each_json_line(const fs::path& path, const std::function<void(json::Value&&)>& fn,
                                LoneSurrogates lone) {
  return for_each_line(path, [&](std::string_view line) {
    json::Value v;
    LineParser parser(line, lone == LoneSurrogates::replace);
    if (parser.parse_document(v)) fn(std::move(v));
    return true;
  });
}

// Holds every value of the file in memory at once. A read error returns the error alone, without
// the values gathered so far.
Result<std::vector<json::Value>> iter_json_lines(const fs::path& path) {
  std::vector<json::Value> out;
  KV_TRY(for_each_json_line(path, [&](json::Value&& v) { out.push_back(std::move(v)); }));
  return out;
}

// Uses json::parse instead of LineParser, so a first line that does not parse is an error with its
// cause rather than being skipped. A file with only blank lines gives an empty optional.
Result<std::optional<json::Value>> read_first_json_line(const fs::path& path) {
  std::optional<std::string> first;
  KV_TRY(for_each_line(path, [&](std::string_view line) {
    // The view ends with this call, so the text is copied before the reading is stopped.
    first = std::string(line);
    return false;
  }));
  if (!first) return std::optional<json::Value>();
  auto node = json::parse(*first);
  if (!node) return fail(std::move(node).error().context(fmt::format("parse first json line of {}", path.string())));
  return std::optional<json::Value>(json::to_tree(*node));
}

// ---------------------------------------------------------------------------
// Folders.

namespace {

// Keeps the time beside the path, so sorting compares stored values instead of asking the file
// system at each step.
struct Found {
  fs::path path;
  fs::file_time_type mtime;
};

// Case matters, and a name equal to the suffix matches too. Names that are not valid UTF-8 never
// match. The length test must come before the subtraction, which would otherwise wrap around.
bool name_matches(const fs::path& p, std::string_view suffix) {
  const std::string name = p.filename().native();
  return json::is_valid_utf8(name) && name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// With follow, a link gives the time of its target, otherwise its own. A file that has vanished or
// cannot be examined gets the 1970 epoch and so sorts behind files with later times.
fs::file_time_type mtime_or_epoch(const fs::path& p, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return fs::file_time_type::clock::from_sys(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since)));
}

std::vector<fs::path> newest_first(std::vector<Found> found) {
  // The stable sort keeps files with equal times in the order in which they were found.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime > b.mtime; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.path));
  return out;
}

}  // namespace

// Looks at one folder without going deeper. A path whose status cannot be read, a missing one
// included, gives an empty list; one that exists but cannot be opened as a folder is an error.
Result<std::vector<fs::path>> list_files_with_suffix(const fs::path& dir, std::string_view suffix) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return std::vector<fs::path>{};
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("read_dir {}", dir.string())));
  std::vector<Found> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::error_code type_ec;
    // This test follows links, so a link to a regular file counts, and its time is taken from the
    // target below to match.
    if (!fs::is_regular_file(p, type_ec) || type_ec) continue;
    if (!name_matches(p, suffix)) continue;
    found.push_back({p, mtime_or_epoch(p, true)});
  }
  return newest_first(std::move(found));
}

// Visits folders from an explicit stack instead of by recursion. No error is reported: a folder
// that cannot be opened is passed over, and one that fails midway keeps what was found up to then.
std::vector<fs::path> walk_files_with_suffix(const fs::path& root, std::string_view suffix) {
  std::error_code ec;
  (void)fs::symlink_status(root, ec);
  if (ec) return {};
  std::vector<Found> found;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // Asks about the entry itself, so links below the root count neither as files nor as
      // folders, and a link pointing back up cannot make the walk endless.
      auto st = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_regular_file(st)) {
        if (name_matches(it->path(), suffix)) found.push_back({it->path(), mtime_or_epoch(it->path(), false)});
      } else if (fs::is_directory(st)) {
        stack.push_back(it->path());
      }
    }
  }
  return newest_first(std::move(found));
}

// Keeps ASCII letters and digits and turns every other character into a dash: "/home/a/my.app"
// becomes "-home-a-my-app". The result cannot be turned back, as "/a/b" and "/a-b" both give
// "-a-b".
std::string claude_encode_project_path(const fs::path& path) {
  std::string text = json::sanitize_utf8(path.native());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('-');
    // One "-" per character, however many bytes it has (the text is valid UTF-8).
    std::size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// One-shot turns.

Result<std::string> flatten_turn_input(const std::vector<events::TurnInputItem>& input) {
  // Joins the items in order with line feeds: the text "Hi" and an image with URL u give "Hi" and
  // "[image: u]" on two lines. Input that is blank as a whole is an error, while an image alone is
  // enough.
  std::string out;
  bool first = true;
  for (const auto& item : input) {
    if (!first) out.push_back('\n');
    first = false;
    if (const auto* text = item.get_if<events::TurnInputItem::InputText>()) {
      out += text->text;
    } else if (const auto* image = item.get_if<events::TurnInputItem::InputImage>()) {
      out += fmt::format("[image: {}]", image->url);
    }
  }
  if (trim_whitespace(out).empty()) return fail("empty turn input");
  return out;
}

// Returns the one object shared by the whole process. Each run copies it at its start, so a change
// affects later runs only. Nothing locks it, so it must not be changed while another thread may be
// starting a run.
OneshotLimits& oneshot_limits() {
  static OneshotLimits limits;
  return limits;
}

// Replaces only text that fits one of the patterns, which are compiled once on first use. The
// bearer pattern takes its keyword along, so "Authorization: Bearer abcd1234" becomes
// "Authorization: [REDACTED]".
std::string redact_secrets(std::string_view text) {
  static const RE2 patterns[] = {
      RE2(R"((sk-[A-Za-z0-9_\-]{8,}))"),
      RE2(R"(((?i:bearer)\s+[A-Za-z0-9._~+/=\-]{8,}))"),
      RE2(R"((gh[pousr]_[A-Za-z0-9]{16,}))"),
      RE2(R"((AKIA[0-9A-Z]{16}))"),
      RE2(R"((xox[abprs]-[A-Za-z0-9\-]{8,}))"),
  };
  static const RE2 key_value(
      R"(((?i:[A-Za-z0-9_\-]*(?:api[_\-]?key|token|secret|password|passwd)[A-Za-z0-9_\-]*)\s*[=:]\s*)("?)[^\s"',;]{4,})");
  std::string out(text);
  for (const auto& re : patterns) RE2::GlobalReplace(&out, re, "[REDACTED]");
  // Keeps the key and any opening quote: api_key="abcd1234" becomes api_key="[REDACTED]". A value
  // already replaced above may match again, which gives the same text. Values shorter than four
  // characters stay.
  RE2::GlobalReplace(&out, key_value, "\\1\\2[REDACTED]");
  return out;
}

namespace {

// A finished one-shot child.
struct ChildResult {
  // At most one of the two flags is set, and the exit code means something only when neither is,
  // so callers must test the flags first.
  bool timed_out = false;
  bool stopped = false;
  int exit_code = -1;  // -1 when ended by a signal
  std::string stderr_tail;
};

// Starts `program` through the program's child-process helper (its own
// process group, stdin /dev/null, a bare name looked up along PATH) and waits
// for both outputs to end and for the exit, within the limits.
Result<ChildResult> run_child(const std::string& program, const std::vector<std::string>& args,
                              const std::optional<fs::path>& cwd, const OneshotLimits& limits,
                              const std::stop_token& stop) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.cwd = cwd;
  command.in = process::Stdio::Null;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  auto spawned = process::Child::spawn(command);
  if (!spawned) return fail(std::move(spawned).error());
  process::Child& child = **spawned;
  // The child leads its own group, so its pid is also the group id. It is saved here because the
  // group is signalled again after the child has been reaped.
  const pid_t group = child.pid();

  ChildResult result;
  // One deadline covers both reading the output and waiting for the exit.
  auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  int open_fds = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  char buf[16384];
  auto check_limits = [&] {
    if (stop.stop_requested()) result.stopped = true;
    else if (std::chrono::steady_clock::now() >= deadline) result.timed_out = true;
    return result.stopped || result.timed_out;
  };
  while (open_fds > 0 && !check_limits()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Waking at least every 100 ms lets a stop request be noticed without any output. The lower
    // bound matters because a negative timeout would make poll wait without end once the deadline
    // has passed.
    int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // At end of output or on a read error the entry is set to -1, which poll ignores; the loop
        // ends when both are done.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      // Only the error output is kept. Standard output is still read and dropped, as a child
      // writing to a full pipe would block.
      if (i == 1) {
        result.stderr_tail.append(buf, static_cast<std::size_t>(got));
        // Cutting only beyond twice the limit avoids moving the text on each read. With a limit of
        // 1000, nothing is cut up to 2000 bytes; the cut after the loop brings the tail down to
        // the limit.
        if (result.stderr_tail.size() > 2 * limits.stderr_tail)
          result.stderr_tail.erase(0, result.stderr_tail.size() - limits.stderr_tail);
      }
    }
  }
  if (result.stderr_tail.size() > limits.stderr_tail)
    result.stderr_tail.erase(0, result.stderr_tail.size() - limits.stderr_tail);

  // A child can close both outputs before it exits, so the exit is awaited separately, in short
  // waits that let a stop request or the deadline break in.
  while (!result.stopped && !result.timed_out) {
    if (auto status = child.wait_for(std::chrono::milliseconds(20))) {
      result.exit_code = status->exited ? status->code : -1;
      return result;
    }
    check_limits();
  }
  // SIGTERM to the group at once, SIGKILL after the term wait, reaped. Workers
  // that outlived their leader would keep writing into the tool's store.
  child.stop(std::chrono::milliseconds(0));
  ::kill(-group, SIGKILL);
  return result;
}

}  // namespace

Result<void> spawn_cli_oneshot(const std::string& program, const std::vector<std::string>& args,
                               const std::string& label, const std::optional<fs::path>& cwd, std::stop_token stop) {
  // Working on a copy makes the timeout named in the message the one that was applied.
  OneshotLimits limits = oneshot_limits();
  auto r = run_child(program, args, cwd, limits, stop);
  if (!r) return failf("{}: spawn `{}`: {}", label, program, r.error().root());
  if (r->stopped) return failf("{}: `{}` was abandoned", label, program);
  if (r->timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count();
    return failf("{}: `{}` did not finish within {}s", label, program, secs);
  }
  if (r->exit_code != 0) {
    // The tail may begin in the middle of a character, so it is made valid UTF-8 first. The
    // trimmed view points into that temporary, which is why it is copied to a string within the
    // same statement.
    std::string err = std::string(trim_whitespace(json::sanitize_utf8(r->stderr_tail)));
    return failf("{}: `{}` exited {}: {}", label, program, r->exit_code, redact_secrets(err));
  }
  return {};
}

// On success the caller owns the descriptor and must close it, and st holds the file's status. On
// failure nothing stays open.
Result<int> open_regular_file(const fs::path& path, struct stat& st) {
  auto read_error = [&](int err) { return fail(Error::from_errno(err).context(fmt::format("read {}", path.string()))); };
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang before its type could
  // be checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return read_error(errno);
  // The open descriptor is examined rather than the path, so the check concerns the same file that
  // is read later.
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return read_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("not a regular file").context(fmt::format("read {}", path.string())));
  }
  // Non-blocking mode was needed only for the opening; it is switched off so that later reads
  // behave normally.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace korvane::agents::external_sessions
