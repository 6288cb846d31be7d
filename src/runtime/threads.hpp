// Records of agent tools' own conversation threads that session events carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.hpp"

namespace korvane::runtime {

// Fingerprint and size of an agent tool's thread file.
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

// What an agent tool's thread is doing.
enum class ThreadStatus { thinking, executing, waiting, rate_limited, done };

// One entry of a tool's thread with its display hint: the item's own object
// (tagged by "type") with the hint under "display". Held as its JSON object.
struct EnvelopedThreadItem {
  json::Value object = json::Value::object();

  bool operator==(const EnvelopedThreadItem&) const = default;
};

}  // namespace korvane::runtime

template <>
struct korvane::json::EnumNames<korvane::runtime::ThreadStatus> {
  static constexpr std::array<std::string_view, 5> names = {"thinking", "executing", "waiting", "rate_limited",
                                                            "done"};
};

template <>
struct korvane::json::Codec<korvane::runtime::EnvelopedThreadItem> {
  template <typename W>
  static void write(W& w, const korvane::runtime::EnvelopedThreadItem& v) {
    w.value(v.object);
  }
  static Result<void> read(const Node& n, korvane::runtime::EnvelopedThreadItem& out) {
    if (!n.is_object()) return fail(type_error(n, "a map"));
    out.object = to_tree(n);
    return {};
  }
};
