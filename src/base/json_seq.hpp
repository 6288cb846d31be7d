// Records that read from an object or from a JSON array of their field values
// in field order.
//
// A record opts in by naming itself:
//   static constexpr std::string_view struct_name = "StepResult";
// Reading an array: the items fill the fields in order; missing trailing items
// count as missing keys ("invalid length 1, expected struct StepResult with 2
// elements" for a required one, "... with 1 element" for a record of one
// field); surplus items fail. Any value that is neither
// an object nor an array fails with the expectation "struct StepResult".
// Writing is the plain record form.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.hpp"

namespace korvane::json {

template <typename T>
concept SeqRecord = Record<T> && requires {
  { T::struct_name } -> std::convertible_to<std::string_view>;
};

template <SeqRecord T>
struct Codec<T> {
  template <typename W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }

  static Result<void> read(const Node& n, T& out) {
    const std::string_view name = T::struct_name;
    if (n.kind == Kind::Object) {
      RecordReader r;
      register_fields(r, out);
      return r.read(n);
    }
    if (n.kind != Kind::Array) return fail(type_error(n, fmt::format("struct {}", name)));
    std::size_t count = 0;
    T::fields(out, [&count](std::string_view, auto&, auto...) { ++count; });
    if (n.items.size() > count) {
      return failf("invalid length {}, expected fewer elements in array", n.items.size());
    }
    Result<void> status;
    std::size_t index = 0;
    T::fields(out, [&](std::string_view key, auto& member, auto... marks) {
      using M = std::remove_cvref_t<decltype(member)>;
      constexpr bool is_defaulted = (std::is_same_v<decltype(marks), Defaulted> || ...);
      const std::size_t i = index++;
      if (!status) return;
      if (i < n.items.size()) {
        status = read_field(key, n.items[i], member);
      } else if (!(is_optional<M>::value || is_defaulted)) {
        status = failf("invalid length {}, expected struct {} with {} element{}", n.items.size(), name, count,
                       count == 1 ? "" : "s");
      }
    });
    return status;
  }
};

// Reads a record from its object form or its array form (elements in field
// order, missing trailing elements taking the defaults, extra ones refused),
// starting from the record's own defaults (not the enclosing record's). `out`
// changes only when the whole record reads.
template <class T>
Result<void> read_object_or_fields(const Node& n, T& out) {
  T fresh{};
  if (n.kind == Kind::Array) {
    std::size_t count = 0;
    T::fields(fresh, [&count](std::string_view, auto&, auto...) { ++count; });
    if (n.items.size() > count) {
      return failf("invalid length {}, expected at most {} elements", n.items.size(), count);
    }
    Result<void> status;
    std::size_t index = 0;
    T::fields(fresh, [&](std::string_view key, auto& member, auto...) {
      const std::size_t i = index++;
      if (status && i < n.items.size()) status = read_field(key, n.items[i], member);
    });
    KV_TRY(status);
  } else {
    RecordReader reader;
    register_fields(reader, fresh);
    KV_TRY(reader.read(n));
  }
  out = std::move(fresh);
  return {};
}

}  // namespace korvane::json
