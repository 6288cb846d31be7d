# Writes a C++ source that holds every file of the page bundle.
#   cmake -DBUNDLE_DIR=... -DOUTPUT=... -P embed_web.cmake
file(GLOB_RECURSE _files RELATIVE ${BUNDLE_DIR} ${BUNDLE_DIR}/*)
list(SORT _files)
set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_rel IN LISTS _files)
  file(READ ${BUNDLE_DIR}/${_rel} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  get_filename_component(_ext ${_rel} LAST_EXT)
  string(TOLOWER "${_ext}" _ext)
  set(_mime "application/octet-stream")
  if(_ext STREQUAL ".html")
    set(_mime "text/html")
  elseif(_ext STREQUAL ".js" OR _ext STREQUAL ".mjs")
    set(_mime "text/javascript")
  elseif(_ext STREQUAL ".css")
    set(_mime "text/css")
  elseif(_ext STREQUAL ".json")
    set(_mime "application/json")
  elseif(_ext STREQUAL ".svg")
    set(_mime "image/svg+xml")
  elseif(_ext STREQUAL ".png")
    set(_mime "image/png")
  elseif(_ext STREQUAL ".woff2")
    set(_mime "font/woff2")
  endif()
  string(APPEND _arrays "const unsigned char kAsset${_i}[] = {${_bytes}0x00};\n")
  string(APPEND _entries "    {\"${_rel}\", kAsset${_i}, ${_size}, \"${_mime}\"},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

set(_content "// Generated from the page bundle; do not edit.
#include \"platform/web_assets.hpp\"

#include <cstddef>

namespace korvane::platform {
namespace {
${_arrays}
struct Entry {
  const char* path;
  const unsigned char* data;
  std::size_t size;
  const char* mime;
};
const Entry kEntries[] = {
${_entries}    {nullptr, nullptr, 0, nullptr},
};
}  // namespace

std::optional<Asset> embedded_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = \"index.html\";
  for (const Entry* e = kEntries; e->path != nullptr; ++e) {
    if (path == e->path) {
      return Asset{std::string(reinterpret_cast<const char*>(e->data), e->size), e->mime};
    }
  }
  return std::nullopt;
}

std::vector<std::string> embedded_asset_paths() {
  std::vector<std::string> paths;
  for (const Entry* e = kEntries; e->path != nullptr; ++e) paths.emplace_back(e->path);
  return paths;
}

}  // namespace korvane::platform
")
file(WRITE ${OUTPUT}.tmp "${_content}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
