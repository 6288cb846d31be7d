// Choices offered by an agent tool's approval prompt.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "json.hpp"

namespace korvane::runtime {

enum class ApprovalKind { primary, safe, danger };

struct ApprovalOption {
  std::string id;
  std::string label;
  ApprovalKind kind = ApprovalKind::primary;

  bool operator==(const ApprovalOption&) const = default;

  // S is deduced, so one field list serves both a const option and a mutable one.
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("label", s.label);
    f("kind", s.kind);
  }
};

}  // namespace korvane::runtime

template <>
struct korvane::json::EnumNames<korvane::runtime::ApprovalKind> {
  // The names follow the order of the enumerators (danger is 2, the third name); a new kind needs
  // its name at the same position.
  static constexpr std::array<std::string_view, 3> names = {"primary", "safe", "danger"};
};
