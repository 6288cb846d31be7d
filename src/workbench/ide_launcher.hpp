// The IDE launcher: a fixed table of IDEs, each started through its
// command-line launcher found on PATH.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvane::workbench::ide_launcher {

struct IdeSpec {
  std::string_view id;
  std::string_view launcher;
  std::string_view display_name;
};

// In the order of detection and of every list.
inline constexpr std::array<IdeSpec, 6> kIdes = {{
    {"code", "code", "VS Code"},
    {"cursor", "cursor", "Cursor"},
    {"windsurf", "windsurf", "Windsurf"},
    {"zed", "zed", "Zed"},
    {"sublime", "subl", "Sublime Text"},
    {"idea", "idea", "IntelliJ IDEA"},
}};

// One installed IDE.
struct IdeInfo {
  std::string id;
  std::string display_name;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("display_name", s.display_name);
  }
  bool operator==(const IdeInfo&) const = default;
};

// The table entry of an id (exact match), none for another text.
const IdeSpec* find(std::string_view id);

// The IDEs whose launcher is an executable file in a folder of `path_var`
// (this process's PATH when none is given), in table order. Searches afresh
// on every call.
std::vector<IdeInfo> detect(std::optional<std::string_view> path_var = std::nullopt);

// Starts the IDE's launcher with `path` as its only argument, without a
// shell, and does not wait for it. Errors: "unknown ide id: <id>"; "spawning
// `<launcher> <path>`" around the operating system's error.
Result<void> open_in_ide(std::string_view id, std::string_view path);

}  // namespace korvane::workbench::ide_launcher
