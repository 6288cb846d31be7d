// Reading rules shared by the memory records: every key may be missing (the
// field keeps its default), unknown keys are skipped, a key given twice fails,
// and a record may also be given as a JSON array of its values in field order
// (missing trailing values keep their defaults, surplus values fail).
#pragma once

#include <cstddef>
#include <type_traits>

#include "base/json.hpp"

namespace korvane::memory {

// Records that opt into the array form declare `static constexpr bool
// kArrayForm = true;`.
template <typename T>
concept ArrayFormRecord = json::Record<T> && requires { T::kArrayForm; };

}  // namespace korvane::memory

namespace korvane::json {

template <typename T>
  requires memory::ArrayFormRecord<T>
struct Codec<T> {
  template <typename W>
  static void write(W& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
  static Result<void> read(const Node& n, T& out) {
    if (n.kind == Kind::Array) {
      std::size_t index = 0;
      Result<void> result{};
      T::fields(out, [&](std::string_view key, auto& member, auto...) {
        if (result && index < n.items.size()) {
          result = read_field(key, n.items[index], member);
        }
        ++index;
      });
      if (!result) return result;
      if (n.items.size() > index) {
        return failf("invalid length {}, expected at most {} elements in sequence", n.items.size(), index);
      }
      return {};
    }
    RecordReader r;
    register_fields(r, out);
    return r.read(n);
  }
};

}  // namespace korvane::json

#include <filesystem>
#include <mutex>

namespace korvane::memory {

// The process-wide lock of one memory file: loads, changes and saves of the
// file inside this program take it, so two writers never lose each other's
// change and a reader never meets a half-finished update. Held only on
// blocking-pool threads, never across a suspension.
std::mutex& file_lock(const std::filesystem::path& path);

}  // namespace korvane::memory
