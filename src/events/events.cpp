#include "events/events.hpp"

namespace korvane::events {

namespace {

template <std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_tags(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, SessionEventVariant>::tag...};
}

using Reader = Result<SessionEvent> (*)(const json::Node&);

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

constexpr auto kReaders = make_readers(std::make_index_sequence<kSessionEventVariants>{});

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

}  // namespace

const std::array<std::string_view, kSessionEventVariants> kSessionEventTags =
    make_tags(std::make_index_sequence<kSessionEventVariants>{});

std::string_view SessionEvent::type_name() const {
  return std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::tag; }, v_);
}

const std::string& SessionEvent::session_id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.session_id; }, v_);
}

const std::string& SessionEvent::at() const {
  return std::visit([](const auto& v) -> const std::string& { return v.at; }, v_);
}

void SessionEvent::serialize_text(std::string& out) const { json::write_text(out, *this); }

std::string SessionEvent::to_text() const { return json::to_text(*this); }

json::Value SessionEvent::to_value() const { return json::to_value(*this); }

Result<SessionEvent> SessionEvent::from_node(const json::Node& node) {
  auto index = find_tag(node);
  if (!index) return fail(std::move(index).error());
  return kReaders[*index](node);
}

Result<SessionEvent> SessionEvent::deserialize(std::string_view text) {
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
