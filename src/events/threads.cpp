/*
 * Holds the non-inline logic of thread records: type tags, text flattening, paging, sorting and
 * the JSON reading of tagged items. `find_tag` turns an object's "type" into an index in a
 * caller's tag table, and the codec at the end reads a display hint and an item from one and the
 * same object.
 */
#include "events/threads.hpp"

#include <algorithm>

namespace korvane::events {

namespace {

// Each alternative must have a static `tag`; one without it fails to compile.
template <typename Variant>
std::string_view tag_of(const Variant& v) {
  return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::tag; }, v);
}

}  // namespace

std::string_view ContentPart::type_name() const { return tag_of(value); }
std::string_view ThreadItem::type_name() const { return tag_of(value); }
std::string_view TurnInputItem::type_name() const { return tag_of(value); }

const std::optional<std::string>& ThreadItem::at() const {
  // The explicit return type keeps this a reference into the item; a deduced one would copy, and
  // the caller would get a dangling reference.
  return std::visit([](const auto& alt) -> const std::optional<std::string>& { return alt.at; }, value);
}

std::string ContentPart::flatten_text(const std::vector<ContentPart>& parts) {
  std::string out;
  for (const auto& part : parts) {
    const std::string* text = nullptr;
    if (const auto* in = part.get_if<InputText>()) text = &in->text;
    else if (const auto* o = part.get_if<OutputText>()) text = &o->text;
    if (!text) continue;
    // The separator depends on the output so far, not on the part's position: "a", "", "b" gives
    // "a\n\nb", but "", "a" gives just "a".
    if (!out.empty()) out.push_back('\n');
    out += *text;
  }
  return out;
}

ThreadPage ThreadPage::cut(std::vector<ThreadItem> items, std::optional<std::uint64_t> end_index,
                           std::optional<std::uint64_t> tail_limit) {
  const std::uint64_t total = items.size();
  const std::uint64_t end = (end_index && *end_index <= total) ? *end_index : total;
  std::uint64_t start = 0;
  // Comparing first keeps the unsigned subtraction from wrapping. With 10 items, end 8 and limit
  // 3, the page holds items 5 to 7; a limit above the end starts at 0, and a limit of 0 gives an
  // empty page. An end beyond the total means the total.
  if (tail_limit && *tail_limit <= end) start = end - *tail_limit;
  ThreadPage page;
  page.total = total;
  page.start_index = start;
  if (start == 0 && end == total) {
    page.items = std::move(items);
  } else {
    page.items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return page;
}

void sort_threads_newest_first(std::vector<ThreadInfo>& threads) {
  std::stable_sort(threads.begin(), threads.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
    // Entries without a time go last. Two such entries compare as equal, as a strict ordering
    // requires, and the stable sort keeps their order.
    if (!a.updated_at) return false;
    if (!b.updated_at) return true;
    // Newer first; bytes compare unsigned.
    return std::lexicographical_compare(
        b.updated_at->begin(), b.updated_at->end(), a.updated_at->begin(), a.updated_at->end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
}

EnvelopedThreadItem EnvelopedThreadItem::wrap(ThreadItem item) {
  EnvelopedThreadItem out;
  // The hint must be taken before the item is moved from.
  out.display = DisplayHint::infer_for(item);
  out.item = std::move(item);
  return out;
}

namespace thread_json {

Result<std::size_t> find_tag(const json::Node& n, std::string_view record, const std::string_view* tags,
                             std::size_t count) {
  if (!n.is_object()) return fail(json::type_error(n, fmt::format("internally tagged enum {}", record)));
  const json::Node* tag = nullptr;
  // The scan goes on after a match so that a second "type" is rejected.
  for (const auto& m : n.members) {
    if (m.key != "type") continue;
    if (tag) return fail("duplicate field `type`");
    tag = &m.value;
  }
  if (!tag) return fail("missing field `type`");
  if (tag->kind != json::Kind::String) return fail(json::type_error(*tag, "a string"));
  for (std::size_t i = 0; i < count; ++i) {
    if (tags[i] == tag->text) return i;
  }
  return fail(json::unknown_variant(tag->text, tags, count));
}

}  // namespace thread_json

}  // namespace korvane::events

namespace korvane::json {

Result<void> Codec<events::EnvelopedThreadItem>::read(const Node& n, events::EnvelopedThreadItem& out) {
  if (!n.is_object()) return fail(type_error(n, "struct EnvelopedThreadItem"));
  const Node* display = nullptr;
  for (const auto& m : n.members) {
    if (m.key != "display") continue;
    if (display) return fail("duplicate field `display`");
    display = &m.value;
  }
  if (!display) return fail("missing field `display`");
  // The item is read from the whole object, as its keys sit beside "display". If the hint then
  // fails to read, `out.item` may already be changed.
  KV_TRY(Codec<events::ThreadItem>::read(n, out.item));
  return Codec<events::DisplayHint>::read(*display, out.display);
}

}  // namespace korvane::json
