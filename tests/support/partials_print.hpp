// Readable gtest output for parser results.
#pragma once

#include <ostream>
#include <variant>

#include "agents/adapter.hpp"

namespace korvane::agents {

// Prints a parsed session event partial for gtest by visiting its variant: three alternatives show
// their fields, the others just their index. It stands in the type's own namespace because gtest
// finds PrintTo by argument-dependent lookup.
inline void PrintTo(const korvane::agents::SessionEventPartial& p, std::ostream* os) {
  using P = korvane::agents::SessionEventPartial;
  // The fallback needs p, since the visited value does not tell its index.
  std::visit(
      [os, &p](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, P::WaitingForInput>) *os << "WaitingForInput{" << v.hint << "}";
        else if constexpr (std::is_same_v<T, P::ToolCall>) *os << "ToolCall{" << v.tool << ", " << json::dump(v.args) << "}";
        else if constexpr (std::is_same_v<T, P::ApprovalRequested>) {
          *os << "ApprovalRequested{" << v.kind << ", " << v.prompt << ", " << json::to_text(v.options) << "}";
        } else *os << "partial#" << p.value.index();
      },
      p.value);
}

}  // namespace korvane::agents
