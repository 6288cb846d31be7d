// Choices offered by an agent tool's approval prompt.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace korvane::events {

// How an answer is presented: the default answer, a harmless one, a risky one.
enum class ApprovalKind { primary, safe, danger };

// One answer offered by an approval prompt. `id` is what is written back to the
// tool when the answer is chosen, `label` what the user sees. Read back, a
// missing "kind" means "safe".

struct ApprovalOption {
  std::string id;
  std::string label;
  ApprovalKind kind = ApprovalKind::safe;

  bool operator==(const ApprovalOption&) const = default;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("label", s.label);
    f("kind", s.kind, json::defaulted);
  }
};

}  // namespace korvane::events

template <>
struct korvane::json::EnumNames<korvane::events::ApprovalKind> {
  static constexpr std::array<std::string_view, 3> names = {"primary", "safe", "danger"};
};
