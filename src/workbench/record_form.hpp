// Reading and writing rules of the workbench documents (the saved layout and
// the arguments of the terminal commands).
//
// Records opt in with `static constexpr std::string_view state_record =
// "WindowConfig";`. Such a record is written as an object whose optional
// fields are left out when they hold no value (never written as null), and is
// read from an object (unknown keys skipped, a repeated key refused, the
// first missing required field reported) or from an array of its field
// values in field order. In the array form the fields after the last element
// take their defaults, and a missing required field fails with "invalid
// length <index of that field>, expected struct <Name> with <N> elements";
// surplus elements fail with "invalid length <count>, expected fewer
// elements in array" when read from a value, and with "trailing characters"
// when read straight from text.
//
// Enumerations opt in with `UnitMapEnumTag<E>`: they read from their name as
// a string or from an object whose one key is the name and whose value is
// null; any other JSON value fails with the expectation "string or map". They
// are written as the plain name.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::workbench {

template <typename E>
struct UnitMapEnumTag : std::false_type {};

template <typename E>
concept UnitMapEnum = json::NamedEnum<E> && UnitMapEnumTag<E>::value;

template <typename T>
concept StateRecord = json::Record<T> && requires {
  { T::state_record } -> std::convertible_to<std::string_view>;
};

// "invalid value: map, expected map with a single key"
Error single_key_map_error();
// "invalid length <given>, expected struct <name> with <count> element(s)"
Error struct_length_error(std::size_t given, std::string_view name, std::size_t count);
// The reader's error with " at line L column C" of byte `offset` of `text`.
Error at_position(Error e, std::string_view text, std::size_t offset);

// Reads a whole document strictly from text: syntax faults and content
// faults alike end with their line and column.
template <typename T>
Result<T> read_document(std::string_view text);

}  // namespace korvane::workbench

namespace korvane::json {

template <workbench::UnitMapEnum E>
struct Codec<E> {
  template <typename W>
  static void write(W& w, E v) {
    w.string(enum_name(v));
  }

  static Result<void> by_name(std::string_view name, E& out) {
    auto e = enum_from_name<E>(name);
    if (!e) return fail(unknown_variant(name, EnumNames<E>::names.data(), EnumNames<E>::names.size()));
    out = *e;
    return {};
  }

  static Result<void> read(const Node& n, E& out) {
    if (n.kind == Kind::String) return by_name(n.text, out);
    if (n.kind == Kind::Object) {
      if (n.members.size() != 1) return fail(workbench::single_key_map_error());
      const Member& m = n.members.front();
      E value{};
      KV_TRY(by_name(m.key, value));
      if (m.value.kind != Kind::Null) return fail(type_error(m.value, "unit"));
      out = value;
      return {};
    }
    return fail(type_error(n, "string or map"));
  }

  static bool decode(TextReader& r, E& out) {
    Kind k;
    if (!r.next_kind(k)) return false;
    if (k == Kind::String) {
      std::string_view text;
      if (!r.read_string(text)) return false;
      auto res = by_name(text, out);
      return res ? true : r.fail(std::move(res).error());
    }
    if (k != Kind::Object) return r.type_mismatch("string or map");
    if (!r.begin_object()) return false;
    bool first = true, more = false;
    std::string_view key;
    if (!r.next_key(first, key, more)) return false;
    if (!more) return r.fail(workbench::single_key_map_error());
    E value{};
    if (auto res = by_name(key, value); !res) return r.fail(std::move(res).error());
    Kind vk;
    if (!r.next_kind(vk)) return false;
    if (vk != Kind::Null) return r.type_mismatch("unit");
    if (!r.read_null()) return false;
    if (!r.next_key(first, key, more)) return false;
    if (more) return r.fail(workbench::single_key_map_error());
    out = value;
    return true;
  }
};

template <workbench::StateRecord T>
struct Codec<T> {
  static std::string expectation() { return "struct " + std::string(T::state_record); }

  template <typename W>
  static void write(W& w, const T& v) {
    w.begin_object();
    T::fields(v, [&w](std::string_view key, const auto& member, auto...) {
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (is_optional<M>::value) {
        if (!member) return;
      }
      w.key(key);
      Codec<M>::write(w, member);
    });
    w.end_object();
  }

  template <typename M, typename... Marks>
  static constexpr bool required() {
    constexpr bool is_defaulted = (std::is_same_v<Marks, Defaulted> || ...);
    return !(is_optional<M>::value || is_defaulted);
  }

  static Result<void> read(const Node& n, T& out) {
    if (n.kind == Kind::Object) {
      RecordReader r;
      register_fields(r, out);
      return r.read(n);
    }
    if (n.kind != Kind::Array) return fail(type_error(n, expectation()));
    const std::size_t count = field_count<T>();
    Result<void> status;
    std::size_t index = 0;
    T::fields(out, [&](std::string_view key, auto& member, auto... marks) {
      using M = std::remove_cvref_t<decltype(member)>;
      const std::size_t i = index++;
      if (!status) return;
      if (i < n.items.size()) {
        status = read_field(key, n.items[i], member);
      } else if constexpr (required<M, decltype(marks)...>()) {
        status = fail(workbench::struct_length_error(i, T::state_record, count));
      }
    });
    KV_TRY(status);
    if (n.items.size() > count) return failf("invalid length {}, expected fewer elements in array", n.items.size());
    return {};
  }

  static bool decode(TextReader& r, T& out) {
    Kind k;
    if (!r.next_kind(k)) return false;
    if (k == Kind::Object) {
      if (!r.begin_object()) return false;
      return decode_members(r, out, true);
    }
    if (k != Kind::Array) return r.type_mismatch(expectation());
    if (!r.begin_array()) return false;
    const std::size_t count = field_count<T>();
    bool first = true, more = true, ok = true;
    std::size_t index = 0;
    T::fields(out, [&](std::string_view key, auto& member, auto... marks) {
      using M = std::remove_cvref_t<decltype(member)>;
      const std::size_t i = index++;
      if (!ok) return;
      if (more) {
        if (!r.next_item(first, more)) {
          ok = false;
          return;
        }
      }
      if (more) {
        ok = json::decode(r, member);
        if (!ok) r.name_field(key);
      } else if constexpr (required<M, decltype(marks)...>()) {
        ok = r.fail(workbench::struct_length_error(i, T::state_record, count));
      }
    });
    if (!ok) return false;
    if (more) {
      if (!r.next_item(first, more)) return false;
      if (more) return r.fail(Error("trailing characters"));
    }
    return true;
  }
};

}  // namespace korvane::json

namespace korvane::workbench {

template <typename T>
Result<T> read_document(std::string_view text) {
  T out{};
  json::TextReader r(text);
  if (json::decode(r, out) && r.finish()) return out;
  if (r.syntax_failed()) return fail(r.take_error());
  const std::size_t offset = r.offset();
  // A syntax fault anywhere in the text wins over a fault of the content.
  json::TextReader check(text);
  if (!check.skip_value() || !check.finish()) return fail(check.take_error());
  return fail(at_position(r.take_error(), text, offset));
}

}  // namespace korvane::workbench
