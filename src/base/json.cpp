#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace korvane::json {

const Node* Node::find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// UTF-8

std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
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
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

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
// Parser

namespace {

class Parser {
 public:
  Parser(std::string_view text, int max_depth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  Result<Node> run() {
    Node root;
    skip_ws();
    if (!parse_value(root, 0)) return fail(std::move(error_));
    skip_ws();
    if (p_ != end_) return fail(error_at("trailing characters", p_));
    return root;
  }

 private:
  Error error_at(std::string_view what, const char* at) const {
    // 1-based line and column of the byte where reading stopped.
    std::size_t line = 1, col = 1;
    for (const char* q = begin_; q < at && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Error(fmt::format("{} at line {} column {}", what, line, col));
  }

  bool set_error(std::string_view what) {
    error_ = error_at(what, p_);
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool parse_value(Node& out, int depth) {
    if (p_ == end_) return set_error("EOF while parsing a value");
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"':
        out.kind = Kind::String;
        ++p_;
        return parse_string(out.text);
      case 't':
        if (!literal("true")) return false;
        out.kind = Kind::Bool;
        out.boolean = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out.kind = Kind::Bool;
        out.boolean = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out.kind = Kind::Null;
        return true;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return set_error("expected value");
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return set_error("EOF while parsing a value");
      if (*p_ != c) return set_error("expected ident");
      ++p_;
    }
    return true;
  }

  bool parse_number(Node& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return set_error("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return set_error("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return set_error("invalid number");
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) return set_error(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !(*p_ >= '0' && *p_ <= '9')) return set_error(p_ == end_ ? "EOF while parsing a value" : "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      const char* digits = start + (negative ? 1 : 0);
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(digits, p_, v);
      if (ec == std::errc() && ptr == p_) {
        if (!negative) {
          out.kind = Kind::Uint;
          out.u = v;
          return true;
        }
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out.kind = Kind::Int;
          out.i = v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                      ? std::numeric_limits<std::int64_t>::min()
                      : -static_cast<std::int64_t>(v);
          return true;
        }
      }
      // Too large for 64 bits: read as a floating-point number.
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(d))) {
      // Underflow to zero is fine; overflow is not.
      if (ec == std::errc::result_out_of_range) {
        // from_chars reports both; distinguish by magnitude of the exponent text.
        const char* e = static_cast<const char*>(std::memchr(start, 'e', static_cast<std::size_t>(p_ - start)));
        if (!e) e = static_cast<const char*>(std::memchr(start, 'E', static_cast<std::size_t>(p_ - start)));
        if (e && e + 1 < p_ && e[1] == '-') {
          out.kind = Kind::Float;
          out.f = negative ? -0.0 : 0.0;
          return true;
        }
      }
      p_ = start;
      return set_error("number out of range");
    }
    if (ec != std::errc() || ptr != p_) return set_error("invalid number");
    out.kind = Kind::Float;
    out.f = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return set_error("EOF while parsing a string");
      int h = hex_value(*p_);
      if (h < 0) return set_error("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  // Called after the opening quote.
  bool parse_string(std::string& out) {
    out.clear();
    while (true) {
      const char* run = p_;
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return set_error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                      reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) return set_error("invalid UTF-8 in string");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      // Escape.
      ++p_;
      if (p_ == end_) return set_error("EOF while parsing a string");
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
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return set_error("unexpected end of hex escape");
            }
            p_ += 2;
            std::uint32_t lo;
            if (!read_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --p_;
          return set_error("invalid escape");
      }
    }
  }

  bool parse_array(Node& out, int depth) {
    if (depth > max_depth_) return set_error("recursion limit exceeded");
    out.kind = Kind::Array;
    ++p_;  // [
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      out.items.emplace_back();
      if (!parse_value(out.items.back(), depth)) return false;
      skip_ws();
      if (p_ == end_) return set_error("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') return set_error("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return set_error("expected `,` or `]`");
    }
  }

  bool parse_object(Node& out, int depth) {
    if (depth > max_depth_) return set_error("recursion limit exceeded");
    out.kind = Kind::Object;
    ++p_;  // {
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      if (p_ == end_) return set_error("EOF while parsing an object");
      if (*p_ != '"') return set_error(*p_ == '}' ? "trailing comma" : "key must be a string");
      ++p_;
      out.members.emplace_back();
      Member& m = out.members.back();
      if (!parse_string(m.key)) return false;
      skip_ws();
      if (p_ == end_) return set_error("EOF while parsing an object");
      if (*p_ != ':') return set_error("expected `:`");
      ++p_;
      skip_ws();
      if (!parse_value(m.value, depth)) return false;
      skip_ws();
      if (p_ == end_) return set_error("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return set_error("expected `,` or `}`");
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
  Error error_;
};

}  // namespace

Result<Node> parse(std::string_view text, int max_depth) { return Parser(text, max_depth).run(); }

Value to_tree(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return Value(nullptr);
    case Kind::Bool: return Value(n.boolean);
    case Kind::Int: return Value(n.i);
    case Kind::Uint: return Value(n.u);
    case Kind::Float: return Value(n.f);
    case Kind::String: return Value(n.text);
    case Kind::Array: {
      Value v = Value::array();
      for (const auto& item : n.items) v.push_back(to_tree(item));
      return v;
    }
    case Kind::Object: {
      Value v = Value::object();
      for (const auto& m : n.members) v[m.key] = to_tree(m.value);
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
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return fmt::format("integer `{}`", n.i);
    case Kind::Uint: return fmt::format("integer `{}`", n.u);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(n.f));
    case Kind::String: {
      std::string s = "string ";
      append_escaped(s, n.text.size() > 200 ? std::string_view(n.text).substr(0, 200) : std::string_view(n.text));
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
  msg += got;
  msg += "`, expected ";
  if (count == 0) {
    msg += "no variants";
  } else if (count == 1) {
    msg += fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    msg += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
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
  out = n.text;
  return {};
}

Result<void> Codec<bool>::read(const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return fail(type_error(n, "a boolean"));
  out = n.boolean;
  return {};
}

Result<void> Codec<double>::read(const Node& n, double& out) {
  switch (n.kind) {
    case Kind::Int: out = static_cast<double>(n.i); return {};
    case Kind::Uint: out = static_cast<double>(n.u); return {};
    case Kind::Float: out = n.f; return {};
    default: return fail(type_error(n, "f64"));
  }
}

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
    if (n.i < 0) return failf("invalid value: integer `{}`, expected {}", n.i, name);
    return static_cast<std::uint64_t>(n.i);
  }
  return fail(type_error(n, name));
}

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
    if (slot->seen) return failf("duplicate field `{}`", slot->key);
    slot->seen = true;
    KV_TRY(slot->fn(m.value, slot->out));
  }
  for (const auto& s : slots_) {
    if (s.required && !s.seen) return failf("missing field `{}`", s.key);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Writers

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(p, end);
      if (n == 0) {
        out += kReplacement;
        ++p;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

void TextWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back()) out_.push_back(',');
  stack_.back() = false;
  if (pretty_) newline_indent();
}

void TextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(true);
}

void TextWriter::end_object() {
  bool empty = stack_.back();
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back('}');
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(true);
}

void TextWriter::end_array() {
  bool empty = stack_.back();
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_.push_back(']');
}

void TextWriter::key(std::string_view k) {
  if (!stack_.back()) out_.push_back(',');
  stack_.back() = false;
  if (pretty_) newline_indent();
  append_escaped(out_, k);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, ptr);
}

void TextWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, ptr);
}

void TextWriter::floating(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  out_ += format_float(v);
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
void ValueWriter::key(std::string_view k) { pending_key_.assign(k); }
void ValueWriter::string(std::string_view s) {
  *slot() = is_valid_utf8(s) ? std::string(s) : sanitize_utf8(s);
}
void ValueWriter::boolean(bool b) { *slot() = b; }
void ValueWriter::null() { *slot() = nullptr; }
void ValueWriter::integer(std::int64_t v) { *slot() = v; }
void ValueWriter::unsigned_integer(std::uint64_t v) { *slot() = v; }
void ValueWriter::floating(double v) {
  if (std::isfinite(v)) *slot() = v;
  else *slot() = nullptr;
}
void ValueWriter::value(const Value& v) { write_tree(*this, v); }

}  // namespace korvane::json
