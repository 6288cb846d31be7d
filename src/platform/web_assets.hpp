// The built-in page bundle (web/), embedded into the binary at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace korvane::platform {

// The file at a bundle path ("index.html", "/static/boot.js"); "" and "/"
// give "index.html". None when the bundle has no such file.
std::optional<Asset> embedded_asset(std::string_view path);
// Every path of the bundle, sorted.
std::vector<std::string> embedded_asset_paths();

}  // namespace korvane::platform
