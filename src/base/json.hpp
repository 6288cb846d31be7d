// The strict JSON record layer.
//
// Text is parsed into a `Node` tree that keeps every object member in input
// order (duplicates included), so record readers can report "duplicate field
// `k`" and the first missing field in declared order. Records describe their
// fields once with a static `fields(self, f)` visitor; the same description
// drives the compact text form, the pretty file form and the value form
// (`Value`, an nlohmann tree whose object keys are sorted by bytes).
//
// Records are read straight from the text by that same description
// (`from_text`, `decode`): a `TextReader` walks the tokens and each field is
// decoded where it stands, with no tree of the whole document. Both ways of
// reading give the same value or the same error message: a syntax fault
// anywhere in the text wins over a fault of the content, and content faults
// come in member order, then the first missing field in declared order.
#pragma once

#include <concepts>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace korvane::json {

// Tree form of JSON: objects keep no member order and list members in
// ascending byte order of their keys when written out.
using Value = nlohmann::json;

// Containers may nest this deep; deeper input is refused, and writers replace
// anything deeper with null so every written document reads back.
inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

struct Member;
struct Node;

// A read-only view of the nodes or members of a parsed container.
template <typename T>
class Span {
 public:
  constexpr Span() noexcept = default;
  constexpr Span(const T* data, std::size_t size) noexcept : size_(size), data_(data) {}

  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::reverse_iterator<const T*> rbegin() const noexcept { return std::reverse_iterator<const T*>(end()); }
  std::reverse_iterator<const T*> rend() const noexcept { return std::reverse_iterator<const T*>(begin()); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  const T& front() const noexcept { return data_[0]; }
  const T& back() const noexcept { return data_[size_ - 1]; }
  const T* data() const noexcept { return data_; }

 private:
  // Size first, like std::string_view, so every view of a scalar node is empty.
  std::size_t size_ = 0;
  const T* data_ = nullptr;
};

// One parsed JSON value: a 24-byte view into the arena of the `Document` it
// came from (copies are shallow and live as long as that document). Numbers:
// a non-negative integer is Uint, a negative integer is Int, anything with a
// fraction or exponent (or too large for 64 bits) is Float.
//
// Read `text` only on a String, `items` only on an Array and `members` only on
// an Object; on scalars all three are empty.
struct Node {
  Node() noexcept : text() {}

  Kind kind = Kind::Null;
  bool boolean = false;
  union {
    std::string_view text;
    Span<Node> items;
    Span<Member> members;
    struct {
      std::size_t scalar_zero_;  // overlays the views' size: stays 0 on scalars
      union {
        std::int64_t i;
        std::uint64_t u;
        double f;
      };
    };
  };

  bool is_object() const { return kind == Kind::Object; }
  // First member with this key, or nullptr.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string_view key;
  Node value;
};

// The root node of a parsed document together with the memory of every node,
// key and string below it. Move-only; nodes taken from it must not outlive it.
class Document : public Node {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Bytes held by the document's arena (for measurements).
  std::size_t arena_bytes() const { return arena_bytes_; }

 private:
  friend class DocumentBuilder;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::vector<std::vector<Node>> adopted_;  // the parser's item stack taken over whole
  std::size_t arena_bytes_ = 0;
};

// Parses one JSON document. Only whitespace may follow it. Syntax errors carry
// "at line L column C".
Result<Document> parse(std::string_view text, int max_depth = kMaxDepth);

// How the digits of a JSON number (already checked against the grammar) read:
// an integer that fits 64 bits as Uint (non-negative) or Int, anything else as
// Float. A value too large for a double is refused (nullopt); one too small
// reads as zero of its sign. Every reader of JSON text uses this one rule.
struct Number {
  Kind kind = Kind::Uint;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};
std::optional<Number> read_number(std::string_view digits);

// Walks JSON text token by token. It checks exactly what `parse` checks
// (`parse` is built on it) and reports the same syntax errors with the same
// line and column. Every call returns false once reading has stopped; the
// error then tells a fault of the text (`syntax_failed`) from a fault of the
// content found by a decoder (`fail`).
class TextReader {
 public:
  explicit TextReader(std::string_view text, int max_depth = kMaxDepth) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Skips whitespace and tells what the next value is without taking it.
  // Numbers report Kind::Float (`read_number` tells their real kind).
  bool next_kind(Kind& kind) {
    skip_ws();
    if (p_ == end_) return syntax("EOF while parsing a value");
    switch (*p_) {
      case '{': kind = Kind::Object; return true;
      case '[': kind = Kind::Array; return true;
      case '"': kind = Kind::String; return true;
      case 't':
      case 'f': kind = Kind::Bool; return true;
      case 'n': kind = Kind::Null; return true;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          kind = Kind::Float;
          return true;
        }
        return syntax("expected value");
    }
  }
  // The value at hand, of the kind `next_kind` reported. A string's view
  // stays valid until the next string is read.
  bool read_string(std::string_view& out);
  bool read_bool(bool& out);
  bool read_null();
  bool read_number(Number& out);

  // Objects: `begin_object` at "{", then `next_key` until `more` is false;
  // the caller reads each member's value between the calls. `first` starts
  // true and is kept by the caller.
  bool begin_object();
  bool next_key(bool& first, std::string_view& key, bool& more);
  // Arrays likewise: `next_item` before every item and once at the end.
  bool begin_array();
  bool next_item(bool& first, bool& more);

  // Checks and passes over the next value.
  bool skip_value();
  // Parses the next value into a tree.
  bool read_node(Document& out);
  // Only whitespace may follow.
  bool finish();

  // A fault of the content: stops reading with this error.
  bool fail(Error e);
  // After a field's value failed to read: its content fault, named for the
  // field where it needs the name (`json::name_field`).
  void name_field(std::string_view key);
  // The content fault "invalid type: <the next value>, expected <expected>".
  bool type_mismatch(std::string_view expected);

  bool syntax_failed() const { return state_ == State::syntax; }
  Error take_error() { return std::move(error_); }
  // The error to report for the whole text: after a content fault the rest
  // of the text is checked, and a syntax fault there wins.
  Error final_error();

  // Bytes read so far.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  enum class State : std::uint8_t { reading, syntax, content };

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }
  bool syntax(std::string_view what);
  bool literal(std::string_view word);
  bool read_hex4(std::uint32_t& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  int max_depth_;
  State state_ = State::reading;
  std::string scratch_;  // the decoded text of a string with escapes
  Error error_;
};

// Where `offset` lies in JSON text, as the keys and indices that lead there
// ("args.config.name", "args.items[2]"); empty at the top level. For errors
// that must name the key a fault of the text is in. Reads only as far as
// `offset`, and is not put off by text that is not JSON.
std::string path_at(std::string_view text, std::size_t offset);

// Converts a parsed node to a tree value (a repeated key: the last one wins).
Value to_tree(const Node& node);

// serde-style description of a node for type errors: "null", "string \"x\"", ...
std::string describe(const Node& node);
Error type_error(const Node& node, std::string_view expected);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is invalid or
// runs past end. p must be before end.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end);
// Appends code point cp (at most U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// ---------------------------------------------------------------------------
// Writers. Both have the same interface so one `write` serves both forms.

// Writes JSON text: compact, or pretty with two-space indentation and no final
// line feed. Strings are escaped as JSON requires; non-ASCII is kept as UTF-8.
//
// The text goes out through a small buffer of the writer's own: it is in `out`
// once the outermost value is complete (and when the writer is destroyed).
class TextWriter {
 public:
  explicit TextWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  ~TextWriter() { flush(); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void floating(double v);
  // A tree value; its objects are written with keys in byte order.
  void value(const Value& v);
  // A key, or a string value, already in quotes and escaped (`quoted`).
  void quoted_key(std::string_view quoted);
  void quoted_string(std::string_view quoted);

  int depth() const { return static_cast<int>(stack_.size()); }

 private:
  friend struct ChunkOut;
  void before_value();
  void begin_key();
  void end_key();
  void newline_indent();
  void put(char c) {
    if (used_ == kChunk) flush();
    chunk_[used_++] = c;
  }
  void put(const char* p, std::size_t n) {
    if (n == 0) return;  // an empty view may have no data at all
    if (n <= kChunk - used_) {
      std::memcpy(chunk_ + used_, p, n);
      used_ += n;
      return;
    }
    put_long(p, n);
  }
  void put_long(const char* p, std::size_t n);
  void put_escaped(std::string_view s);
  void flush();
  // After a value: the outermost one is complete.
  void value_done() {
    if (stack_.empty()) flush();
  }

  // One flag per open container, the first 64 without an allocation.
  class Flags {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void push_back(bool v) {
      if (size_ < 64) {
        bits_ = v ? (bits_ | (std::uint64_t{1} << size_)) : (bits_ & ~(std::uint64_t{1} << size_));
      } else {
        deep_.push_back(v);
      }
      ++size_;
    }
    void pop_back() {
      --size_;
      if (size_ >= 64) deep_.pop_back();
    }
    bool back() const { return size_ <= 64 ? ((bits_ >> (size_ - 1)) & 1) != 0 : deep_.back(); }
    void set_back(bool v) {
      if (size_ > 64) {
        deep_.back() = v;
        return;
      }
      const std::uint64_t bit = std::uint64_t{1} << (size_ - 1);
      bits_ = v ? (bits_ | bit) : (bits_ & ~bit);
    }

   private:
    std::uint64_t bits_ = 0;
    std::size_t size_ = 0;
    std::vector<bool> deep_;
  };

  static constexpr std::size_t kChunk = 512;
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  Flags stack_;  // per open container: true while it is still empty
  std::size_t used_ = 0;
  char chunk_[kChunk];
};

// Builds a tree value.
class ValueWriter {
 public:
  ValueWriter() = default;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void floating(double v);
  void value(const Value& v);

  int depth() const { return static_cast<int>(stack_.size()); }
  Value take() { return std::move(root_); }

 private:
  Value* slot();

  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
};

// Appends a string literal with JSON escaping (invalid UTF-8 replaced).
void append_escaped(std::string& out, std::string_view s);
// Whether `s` goes into a JSON string as it is, with nothing escaped or
// replaced (printable ASCII without quote or backslash).
bool is_plain_text(std::string_view s);
// `s` in quotes and escaped, as a JSON string.
std::string quoted(std::string_view s);

// Writes a tree value as compact text, keys in byte order.
std::string dump(const Value& v);
std::string dump_pretty(const Value& v);

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is written and read.

// Marks a field whose absence on reading leaves the C++ default in place.
struct Defaulted {};
inline constexpr Defaulted defaulted{};

// Enumerations written as texts: specialise with
//   static constexpr std::array<std::string_view, N> names = {...};
// in the order of the enumerators (0..N-1).
template <typename E>
struct EnumNames;

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// A record: `template <class S, class F> static void fields(S& s, F&& f)` calls
// f("key", s.member) (or f("key", s.member, json::defaulted)) in declared order.
template <typename T>
concept Record = requires(T& t) { T::fields(t, [](std::string_view, auto&, auto...) {}); };

template <typename T>
struct Codec;

// Reads the next value of the text into `out` by T's codec: its own `decode`
// when it has one (same rules and messages as its `read`), else its `read` on
// the parsed tree of that one value.
template <typename T>
bool decode(TextReader& r, T& out);

// The errors "duplicate field `k`" and "missing field `k`".
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The error "unknown variant `x`, expected one of `a`, `b`".
Error unknown_variant(std::string_view got, const std::string_view* names, std::size_t count);

template <typename E>
std::string_view enum_name(E e) {
  return EnumNames<E>::names[static_cast<std::size_t>(e)];
}

template <typename E>
std::optional<E> enum_from_name(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <>
struct Codec<std::string> {
  template <typename W>
  static void write(W& w, const std::string& v) { w.string(v); }
  static Result<void> read(const Node& n, std::string& out);
  static bool decode(TextReader& r, std::string& out);
};

// A text that names a path or an id. Reading it refuses a NUL: whatever the
// text is handed to (a file call, a child's argv, a stored record) would cut
// it there and act on a shorter name. Each record form names the field in
// the refusal ("`workspace_path` must not contain NUL"). Free text (a prompt,
// terminal input) stays a plain string, NUL and all.
struct PathOrId : std::string {
  PathOrId() = default;
  PathOrId(std::string text) : std::string(std::move(text)) {}  // NOLINT: implicit, as the text it is
  PathOrId(const char* text) : std::string(text) {}              // NOLINT
  PathOrId(std::string_view text) : std::string(text) {}         // NOLINT
  using std::string::operator=;
  const std::string& str() const { return *this; }
  operator std::filesystem::path() const { return std::filesystem::path(str()); }  // NOLINT: a path is what it names
};

// The refusal of a NUL in a path or id, before the record layer names the field.
inline constexpr std::string_view kNulRefused = "must not contain NUL";

template <>
struct Codec<PathOrId> {
  template <typename W>
  static void write(W& w, const PathOrId& v) { w.string(v); }
  static Result<void> read(const Node& n, PathOrId& out);
  static bool decode(TextReader& r, PathOrId& out);
};

// A field's reading error as the record layer reports it: a refusal that
// needs its field's name ("must not contain NUL") gets it, any other error
// passes unchanged.
Error name_field(std::string_view key, Error e);

// Reads one field of a record by its type's codec, naming the field where
// the codec's error needs it. Every record form reads its fields through here.
template <typename T>
Result<void> read_field(std::string_view key, const Node& n, T& out) {
  auto r = Codec<T>::read(n, out);
  if (!r) return fail(name_field(key, std::move(r).error()));
  return {};
}

template <>
struct Codec<bool> {
  template <typename W>
  static void write(W& w, bool v) { w.boolean(v); }
  static Result<void> read(const Node& n, bool& out);
  static bool decode(TextReader& r, bool& out);
};

Result<std::int64_t> read_signed(const Node& n, std::int64_t min, std::int64_t max, std::string_view name);
Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view name);
bool decode_signed(TextReader& r, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out);
bool decode_unsigned(TextReader& r, std::uint64_t max, std::string_view name, std::uint64_t& out);

template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "i8";
      else if constexpr (sizeof(T) == 2) return "i16";
      else if constexpr (sizeof(T) == 4) return "i32";
      else return "i64";
    } else {
      if constexpr (sizeof(T) == 1) return "u8";
      else if constexpr (sizeof(T) == 2) return "u16";
      else if constexpr (sizeof(T) == 4) return "u32";
      else return "u64";
    }
  }
  template <typename W>
  static void write(W& w, T v) {
    if constexpr (std::is_signed_v<T>) w.integer(static_cast<std::int64_t>(v));
    else w.unsigned_integer(static_cast<std::uint64_t>(v));
  }
  static Result<void> read(const Node& n, T& out) {
    if constexpr (std::is_signed_v<T>) {
      auto r = read_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name());
      if (!r) return fail(std::move(r).error());
      out = static_cast<T>(*r);
    } else {
      auto r = read_unsigned(n, std::numeric_limits<T>::max(), type_name());
      if (!r) return fail(std::move(r).error());
      out = static_cast<T>(*r);
    }
    return {};
  }
  static bool decode(TextReader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!decode_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name(), v)) {
        return false;
      }
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!decode_unsigned(r, std::numeric_limits<T>::max(), type_name(), v)) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <>
struct Codec<double> {
  template <typename W>
  static void write(W& w, double v) { w.floating(v); }
  static Result<void> read(const Node& n, double& out);
  static bool decode(TextReader& r, double& out);
};

template <>
struct Codec<Value> {
  template <typename W>
  static void write(W& w, const Value& v) { w.value(v); }
  static Result<void> read(const Node& n, Value& out) {
    out = to_tree(n);
    return {};
  }
  static bool decode(TextReader& r, Value& out);
};

template <NamedEnum E>
struct Codec<E> {
  template <typename W>
  static void write(W& w, E v) { w.string(enum_name(v)); }
  static Result<void> read(const Node& n, E& out) {
    if (n.kind != Kind::String) return fail(type_error(n, "a string"));
    auto e = enum_from_name<E>(n.text);
    if (!e) return fail(unknown_variant(n.text, EnumNames<E>::names.data(), EnumNames<E>::names.size()));
    out = *e;
    return {};
  }
  static bool decode(TextReader& r, E& out) {
    Kind k;
    if (!r.next_kind(k)) return false;
    if (k != Kind::String) return r.type_mismatch("a string");
    std::string_view text;
    if (!r.read_string(text)) return false;
    auto e = enum_from_name<E>(text);
    if (!e) return r.fail(unknown_variant(text, EnumNames<E>::names.data(), EnumNames<E>::names.size()));
    out = *e;
    return true;
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  template <typename W>
  static void write(W& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static Result<void> read(const Node& n, std::optional<T>& out) {
    if (n.kind == Kind::Null) {
      out.reset();
      return {};
    }
    T value{};
    KV_TRY(Codec<T>::read(n, value));
    out = std::move(value);
    return {};
  }
  static bool decode(TextReader& r, std::optional<T>& out) {
    Kind k;
    if (!r.next_kind(k)) return false;
    if (k == Kind::Null) {
      out.reset();
      return r.read_null();
    }
    T value{};
    if (!json::decode(r, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  template <typename W>
  static void write(W& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static Result<void> read(const Node& n, std::vector<T>& out) {
    if (n.kind != Kind::Array) return fail(type_error(n, "a sequence"));
    out.clear();
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
      T value{};
      KV_TRY(Codec<T>::read(item, value));
      out.push_back(std::move(value));
    }
    return {};
  }
  static bool decode(TextReader& r, std::vector<T>& out) {
    Kind k;
    if (!r.next_kind(k)) return false;
    if (k != Kind::Array) return r.type_mismatch("a sequence");
    if (!r.begin_array()) return false;
    out.clear();
    bool first = true, more = false;
    while (true) {
      if (!r.next_item(first, more)) return false;
      if (!more) return true;
      T value{};
      if (!json::decode(r, value)) return false;
      out.push_back(std::move(value));
    }
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  template <typename W>
  static void write(W& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
  static Result<void> read(const Node& n, std::map<std::string, T>& out) {
    if (n.kind != Kind::Object) return fail(type_error(n, "a map"));
    out.clear();
    for (const auto& m : n.members) {
      T value{};
      KV_TRY(Codec<T>::read(m.value, value));
      out.insert_or_assign(std::string(m.key), std::move(value));
    }
    return {};
  }
  static bool decode(TextReader& r, std::map<std::string, T>& out) {
    Kind k;
    if (!r.next_kind(k)) return false;
    if (k != Kind::Object) return r.type_mismatch("a map");
    if (!r.begin_object()) return false;
    out.clear();
    bool first = true, more = false;
    std::string_view key;
    while (true) {
      if (!r.next_key(first, key, more)) return false;
      if (!more) return true;
      std::string name(key);  // the value may reuse the key's buffer
      T value{};
      if (!json::decode(r, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
  }
};

// Reads the members of one object into registered fields: unknown keys are
// skipped, a repeated field fails with "duplicate field `k`", and after the
// walk the first missing required field (in registration order) fails with
// "missing field `k`".
class RecordReader {
 public:
  using ReadFn = Result<void> (*)(const Node&, void*);

  template <typename T>
  void field(std::string_view key, T& out, bool required) {
    slots_.push_back(Slot{key, &out, &read_into<T>, required, false});
  }

  // `ignore` names one key that the caller handles itself (an enum tag).
  Result<void> read(const Node& object, std::string_view ignore = {});

 private:
  template <typename T>
  static Result<void> read_into(const Node& n, void* out) {
    return Codec<T>::read(n, *static_cast<T*>(out));
  }
  struct Slot {
    std::string_view key;
    void* out;
    ReadFn fn;
    bool required;
    bool seen;
  };
  std::vector<Slot> slots_;
};

// Writes a record's fields as members of the currently open object. Text
// gets each key as it was quoted once for the record's type.
template <typename W, Record T>
void write_fields(W& w, const T& v) {
  if constexpr (std::is_same_v<W, TextWriter>) {
    static const std::vector<std::string> keys = [&v] {
      std::vector<std::string> out;
      T::fields(v, [&out](std::string_view key, const auto&, auto...) { out.push_back(quoted(key)); });
      return out;
    }();
    std::size_t i = 0;
    T::fields(v, [&w, &i](std::string_view key, const auto& member, auto...) {
      if (i < keys.size()) {
        w.quoted_key(keys[i++]);
      } else {
        w.key(key);
      }
      Codec<std::remove_cvref_t<decltype(member)>>::write(w, member);
    });
  } else {
    T::fields(v, [&w](std::string_view key, const auto& member, auto...) {
      w.key(key);
      Codec<std::remove_cvref_t<decltype(member)>>::write(w, member);
    });
  }
}

// Registers a record's fields with a reader: optionals and defaulted fields may
// be absent, every other field is required.
template <Record T>
void register_fields(RecordReader& r, T& v) {
  T::fields(v, [&r](std::string_view key, auto& member, auto... marks) {
    using M = std::remove_cvref_t<decltype(member)>;
    constexpr bool is_defaulted = (std::is_same_v<decltype(marks), Defaulted> || ...);
    r.field(key, member, !(is_optional<M>::value || is_defaulted));
  });
}

template <Record T>
std::size_t field_count() {
  T probe{};
  std::size_t count = 0;
  T::fields(probe, [&count](std::string_view, auto&, auto...) { ++count; });
  return count;
}

// Records with more fields than this are read through their parsed tree.
inline constexpr std::size_t kMaxDecodedFields = 64;

// Reads the members of an object whose "{" `r` has taken (and `first` members
// with it) into the fields of `out`, by the rules of `RecordReader`: unknown
// keys are skipped, a field given twice fails, and at the closing brace the
// first missing required field fails. Members named `ignore` are skipped; with
// `ignore_repeated` one was read already and another fails as a duplicate.
template <Record T>
bool decode_members(TextReader& r, T& out, bool first, std::string_view ignore = {}, bool ignore_repeated = false) {
  std::uint64_t seen = 0;
  std::size_t guess = 0;
  std::string_view key;
  bool more = false;
  while (true) {
    if (!r.next_key(first, key, more)) return false;
    if (!more) break;
    if (!ignore.empty() && key == ignore) {
      if (ignore_repeated) return r.fail(duplicate_field(ignore));
      if (!r.skip_value()) return false;
      continue;
    }
    int status = 0;  // 0: no such field, 1: read, 2: failed
    // Writers put the fields in declared order: the field after the last one
    // read is tried first, then all of them.
    for (int pass = 0; pass < 2 && status == 0; ++pass) {
      std::size_t index = 0;
      T::fields(out, [&](std::string_view name, auto& member, auto...) {
        if (status == 0 && (pass == 1 || index == guess) && name == key) {
          const std::uint64_t bit = std::uint64_t{1} << index;
          if (seen & bit) {
            r.fail(duplicate_field(name));
            status = 2;
          } else {
            seen |= bit;
            status = json::decode(r, member) ? 1 : 2;
            if (status == 2) r.name_field(name);
            guess = index + 1;
          }
        }
        ++index;
      });
    }
    if (status == 2) return false;
    if (status == 0 && !r.skip_value()) return false;
  }
  bool ok = true;
  std::uint64_t bit = 1;
  T::fields(out, [&](std::string_view name, auto& member, auto... marks) {
    using M = std::remove_cvref_t<decltype(member)>;
    constexpr bool is_defaulted = (std::is_same_v<decltype(marks), Defaulted> || ...);
    if (ok && !(is_optional<M>::value || is_defaulted) && !(seen & bit)) ok = r.fail(missing_field(name));
    bit <<= 1;
  });
  return ok;
}

// Reads one record object; any other value fails with the expectation given.
template <Record T>
bool decode_record(TextReader& r, T& out, std::string_view expected = "a map") {
  Kind k;
  if (!r.next_kind(k)) return false;
  if (k != Kind::Object) return r.type_mismatch(expected);
  static const bool fits = field_count<T>() <= kMaxDecodedFields;
  if (!fits) {
    Document doc;
    if (!r.read_node(doc)) return false;
    RecordReader reader;
    register_fields(reader, out);
    auto res = reader.read(doc);
    return res ? true : r.fail(std::move(res).error());
  }
  if (!r.begin_object()) return false;
  return decode_members(r, out, true);
}

template <Record T>
struct Codec<T> {
  template <typename W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, T& out) {
    RecordReader r;
    register_fields(r, out);
    return r.read(n);
  }
  static bool decode(TextReader& r, T& out) { return decode_record(r, out); }
};

template <typename T>
concept TextDecodable = requires(TextReader& r, T& v) {
  { Codec<T>::decode(r, v) } -> std::same_as<bool>;
};

template <typename T>
bool decode(TextReader& r, T& out) {
  if constexpr (TextDecodable<T>) {
    return Codec<T>::decode(r, out);
  } else {
    Document doc;
    if (!r.read_node(doc)) return false;
    auto res = Codec<T>::read(doc, out);
    return res ? true : r.fail(std::move(res).error());
  }
}

// ---------------------------------------------------------------------------
// Entry points.

template <typename T>
void write_text(std::string& out, const T& v) {
  TextWriter w(out);
  Codec<T>::write(w, v);
}

template <typename T>
std::string to_text(const T& v) {
  std::string out;
  write_text(out, v);
  return out;
}

// Pretty text with two-space indentation and no final line feed.
template <typename T>
std::string to_pretty(const T& v) {
  std::string out;
  TextWriter w(out, true);
  Codec<T>::write(w, v);
  return out;
}

template <typename T>
Value to_value(const T& v) {
  ValueWriter w;
  Codec<T>::write(w, v);
  return w.take();
}

template <typename T>
Result<T> read_node(const Node& n) {
  T out{};
  KV_TRY(Codec<T>::read(n, out));
  return out;
}

// Reads text strictly (nothing but whitespace after the value) into T,
// straight from the text.
template <typename T>
Result<T> from_text(std::string_view text) {
  T out{};
  TextReader r(text);
  if (json::decode(r, out) && r.finish()) return out;
  return fail(r.final_error());
}

// The same for a record, whose text must hold an object: any other value fails
// with "invalid type: ..., expected <expected>".
template <Record T>
Result<T> record_from_text(std::string_view text, std::string_view expected) {
  T out{};
  TextReader r(text);
  if (decode_record(r, out, expected) && r.finish()) return out;
  return fail(r.final_error());
}

// `from_text` by way of the parsed tree: the same result, for comparisons.
template <typename T>
Result<T> from_text_via_tree(std::string_view text) {
  auto node = parse(text);
  if (!node) return fail(std::move(node).error());
  return read_node<T>(*node);
}

}  // namespace korvane::json
