// Records of agent tools' own conversation threads: what a listing shows, the
// entries of one thread, a turn sent into a thread, the display hints that
// travel with entries, the one-word thread status and an incremental read.
//
// Tagged records (`ContentPart`, `ThreadItem`, `TurnInputItem`) are written as
// one object with "type" first, then the variant's fields in declared order.
// A thread item leaves out an absent `at` and an absent `call_id`; a message
// leaves out "context" unless it is a context record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace korvane::events {

// Which version of a thread's source an incremental read refers to.
struct ThreadIdentity {
  std::string fingerprint;
  std::uint64_t size = 0;

  bool operator==(const ThreadIdentity&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("fingerprint", s.fingerprint);
    f("size", s.size);
  }
};

// The identity every whole-thread read reports.
inline constexpr std::string_view kFallbackFingerprint = "fallback";

// What an agent tool's thread is doing.
enum class ThreadStatus { thinking, executing, waiting, rate_limited, done };

// ---------------------------------------------------------------------------
// Message content.

namespace content_part {

struct InputText {
  static constexpr std::string_view tag = "input_text";
  std::string text;
  bool operator==(const InputText&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("text", s.text);
  }
};

struct OutputText {
  static constexpr std::string_view tag = "output_text";
  std::string text;
  bool operator==(const OutputText&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("text", s.text);
  }
};

struct InputImage {
  static constexpr std::string_view tag = "input_image";
  std::string image_url;
  bool operator==(const InputImage&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("image_url", s.image_url);
  }
};

}  // namespace content_part

// One part of a thread message.
struct ContentPart {
  using InputText = content_part::InputText;
  using OutputText = content_part::OutputText;
  using InputImage = content_part::InputImage;
  using Variant = std::variant<InputText, OutputText, InputImage>;
  static constexpr std::string_view record_name = "ContentPart";

  Variant value;

  ContentPart() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  ContentPart(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value); }
  std::string_view type_name() const;

  // The text of a message: the text parts in order, joined by line feeds (a
  // line feed goes before a part only once some text has been collected);
  // images contribute nothing.
  static std::string flatten_text(const std::vector<ContentPart>& parts);

  bool operator==(const ContentPart&) const = default;
};

// One reasoning summary of a thread; written without a "type".
struct ReasoningSummary {
  std::string text;
  bool operator==(const ReasoningSummary&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("text", s.text);
  }
};

// ---------------------------------------------------------------------------
// Thread items.

namespace thread_item {

struct Message {
  static constexpr std::string_view tag = "message";
  std::string role;
  std::vector<ContentPart> content;
  std::optional<std::string> at;
  // True for a record the tool adds to the conversation on its own
  // (instructions, environment notes, notices) and never shows as a turn of
  // the person or the agent. Written only when true.
  std::optional<bool> context = std::nullopt;
  bool operator==(const Message&) const = default;
  bool is_context() const { return context.value_or(false); }
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("role", s.role);
    f("content", s.content);
    f("at", s.at);
    f("context", s.context);
  }
};

struct Reasoning {
  static constexpr std::string_view tag = "reasoning";
  std::vector<ReasoningSummary> summary;
  std::optional<std::string> at;
  bool operator==(const Reasoning&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("summary", s.summary);
    f("at", s.at);
  }
};

struct FunctionCall {
  static constexpr std::string_view tag = "function_call";
  std::string name;
  // Exactly as the store holds them: usually an object, sometimes a string of
  // serialized JSON, possibly null.
  json::Value arguments;
  std::optional<std::string> call_id;
  std::optional<std::string> at;
  bool operator==(const FunctionCall&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("arguments", s.arguments);
    f("call_id", s.call_id);
    f("at", s.at);
  }
};

struct FunctionCallOutput {
  static constexpr std::string_view tag = "function_call_output";
  std::string call_id;
  std::string output;
  std::optional<std::string> at;
  bool operator==(const FunctionCallOutput&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("call_id", s.call_id);
    f("output", s.output);
    f("at", s.at);
  }
};

struct Other {
  static constexpr std::string_view tag = "other";
  std::string kind;
  json::Value payload;
  std::optional<std::string> at;
  bool operator==(const Other&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind);
    f("payload", s.payload);
    f("at", s.at);
  }
};

}  // namespace thread_item

// One entry of a thread.
struct ThreadItem {
  using Message = thread_item::Message;
  using Reasoning = thread_item::Reasoning;
  using FunctionCall = thread_item::FunctionCall;
  using FunctionCallOutput = thread_item::FunctionCallOutput;
  using Other = thread_item::Other;
  using Variant = std::variant<Message, Reasoning, FunctionCall, FunctionCallOutput, Other>;
  static constexpr std::string_view record_name = "ThreadItem";

  Variant value;

  ThreadItem() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  ThreadItem(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value); }
  template <typename V>
  V* get_if() { return std::get_if<V>(&value); }
  std::string_view type_name() const;
  // When the entry was recorded, if known.
  const std::optional<std::string>& at() const;

  bool operator==(const ThreadItem&) const = default;
};

// ---------------------------------------------------------------------------
// Turn input.

namespace turn_input {

struct InputText {
  static constexpr std::string_view tag = "input_text";
  std::string text;
  bool operator==(const InputText&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("text", s.text);
  }
};

struct InputImage {
  static constexpr std::string_view tag = "input_image";
  std::string url;
  bool operator==(const InputImage&) const = default;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("url", s.url);
  }
};

}  // namespace turn_input

// One part of a user turn sent into a thread.
struct TurnInputItem {
  using InputText = turn_input::InputText;
  using InputImage = turn_input::InputImage;
  using Variant = std::variant<InputText, InputImage>;
  static constexpr std::string_view record_name = "TurnInputItem";

  Variant value;

  TurnInputItem() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  TurnInputItem(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  template <typename V>
  const V* get_if() const { return std::get_if<V>(&value); }
  std::string_view type_name() const;

  bool operator==(const TurnInputItem&) const = default;
};

// ---------------------------------------------------------------------------
// Listings and pages.

// One thread as a listing shows it. All nine keys are always written; absent
// values as null.
struct ThreadInfo {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool archived = false;
  std::string runtime_kind;
  std::string source_path;
  std::optional<std::string> state;

  bool operator==(const ThreadInfo&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("title", s.title);
    f("cwd", s.cwd);
    f("created_at", s.created_at);
    f("updated_at", s.updated_at);
    f("archived", s.archived);
    f("runtime_kind", s.runtime_kind);
    f("source_path", s.source_path);
    f("state", s.state);
  }
};

// A consecutive run of one thread's items.
struct ThreadPage {
  std::vector<ThreadItem> items;
  std::uint64_t total = 0;
  std::uint64_t start_index = 0;

  bool operator==(const ThreadPage&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("items", s.items);
    f("total", s.total);
    f("start_index", s.start_index);
  }

  // Cuts a page from a thread's whole item list: the end is `end_index`
  // clamped to the item count (the count when absent); the start is the end
  // minus `tail_limit` (0 when the limit exceeds the end, or without a limit).
  static ThreadPage cut(std::vector<ThreadItem> items, std::optional<std::uint64_t> end_index,
                        std::optional<std::uint64_t> tail_limit);
};

// Sorts a listing newest `updated_at` first (texts compared byte by byte),
// threads without one last, ties in their current order.
void sort_threads_newest_first(std::vector<ThreadInfo>& threads);

// ---------------------------------------------------------------------------
// Display hints.

// Where a viewer places an item.
enum class DisplayLayer { primary, activity, trace };

// How serious an item is.
enum class Severity { info, warn, error };

// How to show one thread item, derived from the item alone.
struct DisplayHint {
  DisplayLayer layer = DisplayLayer::activity;
  Severity severity = Severity::info;
  std::string summary;
  // Shared by items of one kind; absent for messages and left out when written.
  std::optional<std::string> group_key;
  bool promote = false;

  bool operator==(const DisplayHint&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("layer", s.layer, json::defaulted);
    f("severity", s.severity, json::defaulted);
    f("summary", s.summary, json::defaulted);
    f("group_key", s.group_key);
    f("promote", s.promote, json::defaulted);
  }

  // The hint of one item (see display_hint.cpp). Never fails.
  static DisplayHint infer_for(const ThreadItem& item);
};

// A thread item with its display hint: one flat object, the item's own keys
// followed by "display".
struct EnvelopedThreadItem {
  ThreadItem item;
  DisplayHint display;

  bool operator==(const EnvelopedThreadItem&) const = default;

  // Wraps an item with the hint inferred for it.
  static EnvelopedThreadItem wrap(ThreadItem item);
};

// The result of an incremental read of one thread.
struct ThreadDelta {
  std::string thread_id;
  ThreadIdentity identity;
  std::uint64_t from_offset = 0;
  std::uint64_t new_offset = 0;
  std::vector<EnvelopedThreadItem> items;
  // True when `items` are the whole thread and replace what the receiver holds.
  bool reset = false;

  bool operator==(const ThreadDelta&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("thread_id", s.thread_id);
    f("identity", s.identity);
    f("from_offset", s.from_offset);
    f("new_offset", s.new_offset);
    f("items", s.items);
    f("reset", s.reset);
  }
};

// ---------------------------------------------------------------------------
// JSON helpers shared by the tagged records.

namespace thread_json {

// Writes a record's fields into the open object, leaving out absent optionals.
template <typename W, json::Record T>
void write_present_fields(W& w, const T& v) {
  T::fields(v, [&w](std::string_view key, const auto& member, auto...) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (json::is_optional<M>::value) {
      if (!member) return;
    }
    w.key(key);
    json::Codec<M>::write(w, member);
  });
}

// Writes "type" and the fields of the held variant into the open object.
template <typename W, typename Variant>
void write_tagged_members(W& w, const Variant& v) {
  std::visit(
      [&w](const auto& alt) {
        w.key("type");
        w.string(std::remove_cvref_t<decltype(alt)>::tag);
        write_present_fields(w, alt);
      },
      v);
}

// Finds the variant named by the object's "type" (which must be present once
// and be a string). `record` names the record in the error for a non-object.
Result<std::size_t> find_tag(const json::Node& n, std::string_view record, const std::string_view* tags,
                             std::size_t count);

template <typename Variant, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> tags_of(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Variant>::tag...};
}

template <typename Variant>
inline constexpr auto kTags = tags_of<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

template <typename Alt, typename Variant>
Result<void> read_alternative(const json::Node& n, Variant& out) {
  Alt alt{};
  json::RecordReader r;
  json::register_fields(r, alt);
  KV_TRY(r.read(n, "type"));
  out = std::move(alt);
  return {};
}

template <typename Variant, std::size_t... I>
Result<void> read_at(std::size_t index, const json::Node& n, Variant& out, std::index_sequence<I...>) {
  Result<void> r;
  ((index == I ? (r = read_alternative<std::variant_alternative_t<I, Variant>>(n, out), true) : false) || ...);
  return r;
}

template <typename Variant>
Result<void> read_tagged(const json::Node& n, std::string_view record, Variant& out) {
  constexpr auto& tags = kTags<Variant>;
  auto index = find_tag(n, record, tags.data(), tags.size());
  if (!index) return fail(std::move(index).error());
  return read_at(*index, n, out, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Codec of a record holding a tagged `value` variant.
template <typename T>
struct TaggedCodec {
  template <typename W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_tagged_members(w, v.value);
    w.end_object();
  }
  static Result<void> read(const json::Node& n, T& out) { return read_tagged(n, T::record_name, out.value); }
};

}  // namespace thread_json

}  // namespace korvane::events

template <>
struct korvane::json::EnumNames<korvane::events::ThreadStatus> {
  static constexpr std::array<std::string_view, 5> names = {"thinking", "executing", "waiting", "rate_limited",
                                                            "done"};
};

template <>
struct korvane::json::EnumNames<korvane::events::DisplayLayer> {
  static constexpr std::array<std::string_view, 3> names = {"primary", "activity", "trace"};
};

template <>
struct korvane::json::EnumNames<korvane::events::Severity> {
  static constexpr std::array<std::string_view, 3> names = {"info", "warn", "error"};
};

template <>
struct korvane::json::Codec<korvane::events::ContentPart>
    : korvane::events::thread_json::TaggedCodec<korvane::events::ContentPart> {};

template <>
struct korvane::json::Codec<korvane::events::ThreadItem>
    : korvane::events::thread_json::TaggedCodec<korvane::events::ThreadItem> {};

template <>
struct korvane::json::Codec<korvane::events::TurnInputItem>
    : korvane::events::thread_json::TaggedCodec<korvane::events::TurnInputItem> {};

// Every key of a hint may be missing; "group_key" is left out when absent.
template <>
struct korvane::json::Codec<korvane::events::DisplayHint> {
  template <typename W>
  static void write(W& w, const korvane::events::DisplayHint& v) {
    w.begin_object();
    korvane::events::thread_json::write_present_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, korvane::events::DisplayHint& out) {
    RecordReader r;
    register_fields(r, out);
    return r.read(n);
  }
};

// The item's own keys ("type" first), then "display", which must be present.
template <>
struct korvane::json::Codec<korvane::events::EnvelopedThreadItem> {
  template <typename W>
  static void write(W& w, const korvane::events::EnvelopedThreadItem& v) {
    w.begin_object();
    korvane::events::thread_json::write_tagged_members(w, v.item.value);
    w.key("display");
    Codec<korvane::events::DisplayHint>::write(w, v.display);
    w.end_object();
  }
  static Result<void> read(const Node& n, korvane::events::EnvelopedThreadItem& out);
};
