/*
 * Turns session events into JSON text and back, and packs runs of output lines into log records.
 * The position of a type in the variant is the key that joins the parts: a "type" text is looked
 * up in the tag table, and the index found there picks the reader or decoder for that type. Text
 * is decoded directly when the tag comes first, and otherwise scanned once for the tag and read
 * again for the fields. On the writing side, `RecordWriter` remembers the text around the last
 * line, so lines that share stream, session and time stamp only need their own text put between
 * two stored parts.
 */
#include "events/events.hpp"

#include <cstring>
#include <limits>

namespace korvane::events {

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_tags(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, SessionEventVariant>::tag...};
}

using Reader = Result<SessionEvent> (*)(const json::Node&);

// Reads one alternative from a parsed tree. The fields of `v` are registered with the record
// reader first, because the read fills `v` through them; only a complete read is moved into an
// event.
template <typename V>
Result<SessionEvent> read_variant(const json::Node& node) {
  V v{};
  json::RecordReader r;
  json::register_fields(r, v);
  KV_TRY(r.read(node, "type"));
  return SessionEvent(std::move(v));
}

template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_variant<std::variant_alternative_t<I, SessionEventVariant>>...};
}

// Indexed by the variant index that `find_tag` returns, so it must be built from the same index
// sequence as the tags.
constexpr auto kReaders = make_readers(std::make_index_sequence<kSessionEventVariants>{});

// Straight from the text: the variant's fields from the reader's position in
// the object. `tag_read`: the "type" member was taken already, so another one
// is a duplicate.
using Decoder = bool (*)(json::TextReader&, SessionEvent&, bool first, bool tag_read);

// `emplace` replaces whatever alternative `out` held and the members are read into the new one in
// place. After a failure `out` may be partly filled, so the caller has to replace it with the
// error.
template <typename V>
bool decode_variant(json::TextReader& r, SessionEvent& out, bool first, bool tag_read) {
  return json::decode_members(r, out.variant().emplace<V>(), first, "type", tag_read);
}

template <std::size_t... I>
constexpr std::array<Decoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_variant<std::variant_alternative_t<I, SessionEventVariant>>...};
}

// Same order as `kReaders` and the tags; `deserialize` calls an entry with an index from
// `tag_index` or `scan_tag`.
constexpr auto kDecoders = make_decoders(std::make_index_sequence<kSessionEventVariants>{});

// Line and column of the last non-whitespace byte: where reading the object stopped.
std::string end_position(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) end = 0;
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format(" at line {} column {}", line, col);
}


// Declared ahead because `scan_tag` uses it before its definition.
std::optional<std::size_t> tag_index(std::string_view tag);

// The tag as `find_tag` finds it in the parsed object, by one pass over the
// whole text: a syntax fault anywhere comes first, then a repeated, missing,
// non-text or unknown "type" (with the end position, as `deserialize` adds it).
Result<std::size_t> scan_tag(std::string_view text) {
  json::TextReader r(text);
  auto tag_error = [&text](Error e) { return fail(Error(e.message() + end_position(text))); };
  json::Kind kind;
  if (!r.next_kind(kind)) return fail(r.take_error());
  if (kind != json::Kind::Object) {
    // The whole value is read and the end of the text checked before the type error is given, so
    // that a syntax fault still wins.
    json::Document doc;
    if (!r.read_node(doc) || !r.finish()) return fail(r.take_error());
    return tag_error(json::type_error(doc, "internally tagged enum SessionEvent"));
  }
  if (!r.begin_object()) return fail(r.take_error());
  int count = 0;
  std::string tag;
  // Held back until the scan ends: `{"type":5,"type":"stdout"}` is reported as a duplicate, not as
  // a wrong type.
  std::optional<Error> tag_kind_error;
  bool first = true, more = false;
  std::string_view key;
  while (true) {
    if (!r.next_key(first, key, more)) return fail(r.take_error());
    if (!more) break;
    // `count` only goes up for a "type" key, since the right side is not evaluated for others. A
    // second "type" has its value skipped like that of an unrelated member, and the duplicate is
    // reported after the loop.
    if (key != "type" || ++count > 1) {
      if (!r.skip_value()) return fail(r.take_error());
      continue;
    }
    if (!r.next_kind(kind)) return fail(r.take_error());
    if (kind == json::Kind::String) {
      std::string_view value;
      if (!r.read_string(value)) return fail(r.take_error());
      tag.assign(value);
    } else {
      json::Document doc;
      if (!r.read_node(doc)) return fail(r.take_error());
      tag_kind_error = json::type_error(doc, "a string");
    }
  }
  // The checks below run only once the text is known to be complete, in the order repeated,
  // missing, not a string, unknown.
  if (!r.finish()) return fail(r.take_error());
  if (count > 1) return tag_error(json::duplicate_field("type"));
  if (count == 0) return tag_error(json::missing_field("type"));
  if (tag_kind_error) return tag_error(std::move(*tag_kind_error));
  if (auto index = tag_index(tag)) return *index;
  return tag_error(json::unknown_variant(tag, kSessionEventTags.data(), kSessionEventTags.size()));
}

// The tree counterpart of `scan_tag`. Its errors carry no position, because a node does not have
// the text; `deserialize_via_tree` adds it.
Result<std::size_t> find_tag(const json::Node& node) {
  if (!node.is_object()) return fail(json::type_error(node, "internally tagged enum SessionEvent"));
  const json::Node* tag = nullptr;
  for (const auto& m : node.members) {
    if (m.key != "type") continue;
    if (tag) return fail("duplicate field `type`");
    tag = &m.value;
  }
  if (!tag) return fail("missing field `type`");
  if (tag->kind != json::Kind::String) return fail(json::type_error(*tag, "a string"));
  for (std::size_t i = 0; i < kSessionEventTags.size(); ++i) {
    if (kSessionEventTags[i] == tag->text) return i;
  }
  return fail(json::unknown_variant(tag->text, kSessionEventTags.data(), kSessionEventTags.size()));
}

std::optional<std::size_t> tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < kSessionEventTags.size(); ++i) {
    // Length and first byte before the byte compare: most tags differ there.
    const std::string_view t = kSessionEventTags[i];
    if (t.size() == tag.size() && (t.empty() || (t[0] == tag[0] && t == tag))) return i;
  }
  return std::nullopt;
}

}  // namespace

const std::array<std::string_view, kSessionEventVariants> kSessionEventTags =
    make_tags(std::make_index_sequence<kSessionEventVariants>{});

std::string_view SessionEvent::type_name() const {
  return std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::tag; }, v_);
}

// Visits with one generic lambda, so each alternative must have a `session_id` string or this does
// not compile; `at` demands the same of the time stamp. The reference points into the event and
// ends with the alternative it holds.
const std::string& SessionEvent::session_id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.session_id; }, v_);
}

const std::string& SessionEvent::at() const {
  return std::visit([](const auto& v) -> const std::string& { return v.at; }, v_);
}

void SessionEvent::serialize_text(std::string& out) const { json::write_text(out, *this); }

namespace {
// Returns false with the slot untouched unless both sides hold `Line`, which lets `copy_into` try
// one stream after the other. The line is assigned without a comparison, as it is the text
// expected to differ.
template <class Line>
bool copy_line_into(SessionEventVariant& slot, const SessionEventVariant& value) {
  auto* to = std::get_if<Line>(&slot);
  const auto* from = std::get_if<Line>(&value);
  if (!to || !from) return false;
  assign_if_changed(to->session_id, from->session_id);
  to->line = from->line;
  assign_if_changed(to->at, from->at);
  return true;
}
}  // namespace

bool SessionEvent::is_small_line() const {
  constexpr std::size_t kMax = 1024;
  // Capacity counts, not length: a 10-byte line in a string that has room for 4096 bytes is not
  // small, because keeping it would keep that storage.
  auto small = [](const auto& l) {
    return l.line.capacity() <= kMax && l.session_id.capacity() <= kMax && l.at.capacity() <= kMax;
  };
  if (const auto* out = get_if<Stdout>()) return small(*out);
  if (const auto* err = get_if<Stderr>()) return small(*err);
  return false;
}

// Fills `head_` and `tail_` by writing a whole record with a known line and cutting that line out.
// The result is remembered even when it is false, so a run that cannot be framed is not tried
// again for each line.
template <class Line>
bool RecordWriter::frame(const std::string& session_id, const std::string& at) {
  static const std::size_t index = SessionEvent(Line{}).variant().index();
  // `type_` starts as `variant_npos`, which no real index equals, so the first call never matches,
  // even with an empty session and time stamp.
  if (type_ == index && same_text(session_id_, session_id) && same_text(at_, at)) return framed_;
  // The record of a stand-in line, made by the codec, split around it. A
  // stand-in that shows up anywhere but once leaves the run to the codec.
  type_ = index;
  session_id_ = session_id;
  at_ = at;
  framed_ = false;
  static constexpr std::string_view kStandIn = "\x01";
  static const std::string quoted_stand_in = json::quoted(kStandIn);
  std::string text;
  SessionEvent(Line{session_id, std::string(kStandIn), at}).serialize_text(text);
  const auto where = text.find(quoted_stand_in);
  if (where != std::string::npos && text.find(quoted_stand_in, where + 1) == std::string::npos) {
    // Each part keeps its quote: a line with nothing to escape goes
    // between them as it is.
    head_.assign(text, 0, where + 1);
    tail_.assign(text, where + quoted_stand_in.size() - 1);
    framed_ = true;
  }
  return framed_;
}

void RecordWriter::put(std::string_view line, std::string& out) const {
  if (json::is_plain_text(line)) {
    out.append(head_).append(line).append(tail_);
    return;
  }
  // `append_escaped` brings its own quotes, so the last byte of the head and the first byte of the
  // tail, both quotes, are left out.
  out.append(head_, 0, head_.size() - 1);
  json::append_escaped(out, line);
  out.append(tail_, 1);
}

template <class Line>
void RecordWriter::append_line(const SessionEvent& event, const Line& line, std::string& out) {
  if (!frame<Line>(line.session_id, line.at)) {
    event.serialize_text(out);
    return;
  }
  put(line.line, out);
}

void RecordWriter::append(const SessionEvent& event, std::string& out) {
  if (const auto* line = event.get_if<Stdout>()) return append_line(event, *line, out);
  if (const auto* line = event.get_if<Stderr>()) return append_line(event, *line, out);
  event.serialize_text(out);
}

void RecordWriter::append_run(const LineRun& run, std::string& out, std::vector<std::size_t>& ends) {
  (void)append_run(run, 0, std::numeric_limits<std::size_t>::max(), out, ends);
}

// Needs `first` below the run's size, so the run must hold at least one line. The offsets pushed
// to `ends` count from the start of `out`, including what was there before the call.
std::size_t RecordWriter::append_run(const LineRun& run, std::size_t first, std::size_t room, std::string& out,
                                     std::vector<std::size_t>& ends) {
  const bool framed = run.is_stderr ? frame<Stderr>(run.session_id, run.at) : frame<Stdout>(run.session_id, run.at);
  // Bytes each record adds to its line: both parts, with their quotes, and the line feed.
  const std::size_t framing = head_.size() + tail_.size() + 1;
  const std::size_t begin = first == 0 ? 0 : run.ends[first - 1];
  // The lines from `first` whose records (as they stand) fit in `room`, one
  // at least.
  std::size_t n = run.size();
  if (room != std::numeric_limits<std::size_t>::max()) {
    // Starts past `first`, so one line is taken whatever the room. With framing 50, line ends at
    // 10 and 30 and room 120, the second line would need 30 + 2 * 50 = 130, so only the first is
    // taken; room 130 takes both.
    std::size_t i = first + 1;
    while (i < run.size() && run.ends[i] - begin + (i + 1 - first) * framing <= room) ++i;
    n = std::min(n, i);
  }
  const std::size_t stop = run.ends[n - 1];
  // One check covers all the chosen lines. A single byte to escape sends them all to the loop
  // below, where `put` decides line by line.
  if (framed && json::is_plain_text(std::string_view(run.text).substr(begin, stop - begin))) {
    // Nothing in these lines to escape: each record is the frame around its
    // line as it stands, written in place.
    std::size_t at = out.size();
    out.resize(at + (stop - begin) + (n - first) * framing);
    // Taken after the resize, which may move the storage.
    char* to = out.data();
    const char* in = run.text.data();
    ends.reserve(ends.size() + (n - first));
    std::size_t from = begin;
    for (std::size_t i = first; i < n; ++i) {
      const std::size_t end = run.ends[i];
      std::memcpy(to + at, head_.data(), head_.size());
      at += head_.size();
      std::memcpy(to + at, in + from, end - from);
      at += end - from;
      std::memcpy(to + at, tail_.data(), tail_.size());
      at += tail_.size();
      to[at++] = '\n';
      ends.push_back(at);
      from = end;
    }
    return n;
  }
  // A lower bound, since escaping can only lengthen a line; the string still grows when needed.
  if (framed) out.reserve(out.size() + (stop - begin) + (n - first) * framing);
  for (std::size_t i = first; i < n; ++i) {
    if (framed) {
      put(run.line(i), out);
    } else {
      run.event(i).serialize_text(out);
    }
    out.push_back('\n');
    ends.push_back(out.size());
  }
  return n;
}

SessionEvent LineRun::event(std::size_t i) const {
  if (is_stderr) return Stderr{session_id, std::string(line(i)), at};
  return Stdout{session_id, std::string(line(i)), at};
}

// The test to make before `add`, which stores only the text and would lose a different stream,
// session or time stamp.
bool LineRun::takes(const SessionEvent& event) const {
  auto same = [&](const auto& l) { return same_text(l.session_id, session_id) && same_text(l.at, at); };
  if (const auto* out = event.get_if<Stdout>()) return !is_stderr && same(*out);
  if (const auto* err = event.get_if<Stderr>()) return is_stderr && same(*err);
  return false;
}

// Any event other than stdout or stderr leaves the run without lines but with its earlier stream,
// session and time stamp.
void LineRun::start(const SessionEvent& first) {
  text.clear();
  ends.clear();
  auto from = [&](const auto& l) {
    session_id = l.session_id;
    at = l.at;
    add(l.line);
  };
  if (const auto* out = first.get_if<Stdout>()) {
    is_stderr = false;
    from(*out);
  } else if (const auto* err = first.get_if<Stderr>()) {
    is_stderr = true;
    from(*err);
  }
}

// For stdout, stdout, stderr, completed, stderr with equal session and stamp the result is {0,2},
// {2,1}, {4,1}. The pointers kept between steps refer to strings inside `events`, so nothing is
// copied.
std::vector<LineStretch> line_stretches(std::span<const SessionEvent> events) {
  std::vector<LineStretch> out;
  // The stretch being extended: its stream, session and time stamp.
  bool open = false, is_stderr = false;
  const std::string* session_id = nullptr;
  const std::string* at = nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* out_line = events[i].get_if<Stdout>();
    const auto* err_line = out_line ? nullptr : events[i].get_if<Stderr>();
    if (!out_line && !err_line) {
      // Closes the stretch, so that equal lines on both sides of another event are not joined into
      // a range that would cover it.
      open = false;
      continue;
    }
    const bool err = err_line != nullptr;
    const std::string& sid = err ? err_line->session_id : out_line->session_id;
    const std::string& stamp = err ? err_line->at : out_line->at;
    if (open && err == is_stderr && same_text(sid, *session_id) && same_text(stamp, *at)) {
      ++out.back().count;
      continue;
    }
    out.push_back(LineStretch{i, 1});
    open = true;
    is_stderr = err;
    session_id = &sid;
    at = &stamp;
  }
  return out;
}

void copy_into(SessionEvent& slot, const SessionEvent& value) {
  // Stops at the first stream that both events share; different types, or two events that are not
  // lines, fall through to plain assignment.
  if (copy_line_into<Stdout>(slot.v_, value.v_) || copy_line_into<Stderr>(slot.v_, value.v_)) return;
  slot = value;
}

std::string SessionEvent::to_text() const { return json::to_text(*this); }

json::Value SessionEvent::to_value() const { return json::to_value(*this); }

Result<SessionEvent> SessionEvent::from_node(const json::Node& node) {
  auto index = find_tag(node);
  if (!index) return fail(std::move(index).error());
  return kReaders[*index](node);
}

Result<SessionEvent> SessionEvent::deserialize(std::string_view text) {
  // The event is decoded in place and every path returns this one object,
  // so it is never moved into the result.
  Result<SessionEvent> result;  // holds a default event
  SessionEvent& out = *result;
  json::TextReader r(text);
  json::Kind kind;
  bool first = true, more = false;
  std::string_view key;
  // The writers put the tag first: then the fields are read as they come.
  if (r.next_kind(kind) && kind == json::Kind::Object && r.begin_object() && r.next_key(first, key, more) &&
      more && key == "type" && r.next_kind(kind) && kind == json::Kind::String && r.read_string(key)) {
    if (auto index = tag_index(key)) {
      // `first` is false and `tag_read` true because the reader already stands behind the tag
      // member.
      if (kDecoders[*index](r, out, false, true) && r.finish()) return result;
      if (r.syntax_failed()) {
        result = fail(r.take_error());
        return result;
      }
      // A fault of the content: faults of the text after it and of the tag
      // come first.
      auto tag = scan_tag(text);
      // The decoder's own error is used only when the second pass finds nothing wrong with the
      // syntax or the tag.
      result = tag ? fail(r.take_error()) : fail(std::move(tag).error());
      return result;
    }
  }
  // Reached when the tag is not the first member, is not a string or is unknown, when the text is
  // not a non-empty object, or when the syntax failed on the way.
  if (r.syntax_failed()) {
    result = fail(r.take_error());
    return result;
  }
  // Any other shape: find the tag first, then read the fields.
  auto index = scan_tag(text);
  if (!index) {
    result = fail(std::move(index).error());
    return result;
  }
  // A fresh reader from the start of the text, hence `first` true and `tag_read` false: the
  // decoder meets the "type" member itself.
  json::TextReader fields(text);
  if (!(fields.next_kind(kind) && fields.begin_object() && kDecoders[*index](fields, out, true, false) &&
        fields.finish())) {
    result = fail(fields.final_error());
  }
  return result;
}

// Parses everything before looking for the tag, so syntax errors come first here too. Only tag
// errors get the end position added; field errors are returned as the reader gives them.
Result<SessionEvent> SessionEvent::deserialize_via_tree(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(std::move(node).error());
  auto index = find_tag(*node);
  if (!index) {
    Error e(index.error().message() + end_position(text));
    return fail(std::move(e));
  }
  return kReaders[*index](*node);
}

std::string events_list_text(const std::vector<SessionEvent>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out.push_back(',');
    events[i].serialize_text(out);
  }
  out.push_back(']');
  return out;
}

}  // namespace korvane::events
