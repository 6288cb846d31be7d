# Writes a C++ source that holds every file of the page bundle.
#   cmake -DBUNDLE_DIR=... -DOUTPUT=... -P embed_web.cmake
# The assembler takes each file's bytes as they are (.incbin), so neither this
# script nor the compiler goes through them byte by byte; each file's SHA-256
# stands in the assembly text (which survives preprocessing), so a changed
# file changes the source and the object, also through the compiler cache.
file(GLOB_RECURSE _files RELATIVE ${BUNDLE_DIR} ${BUNDLE_DIR}/*)
list(SORT _files)
set(_blobs "")
set(_decls "")
set(_entries "")
set(_i 0)
foreach(_rel IN LISTS _files)
  set(_abs ${BUNDLE_DIR}/${_rel})
  if(_abs MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "page bundle file with a quote, backslash or line break in its path: ${_rel}")
  endif()
  file(SHA256 ${_abs} _sha)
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
  set(_sym "korvane_web_asset_${_i}")
  string(APPEND _blobs "__asm__(\"# ${_rel} sha256 ${_sha}\\n\"
        \".section .rodata.korvane_web,\\\"a\\\"\\n\"
        \".balign 16\\n\"
        \".globl ${_sym}\\n.hidden ${_sym}\\n${_sym}:\\n\"
        \".incbin \\\"${_abs}\\\"\\n\"
        \".globl ${_sym}_end\\n.hidden ${_sym}_end\\n${_sym}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
")
  string(APPEND _decls "extern \"C\" const unsigned char ${_sym}[];\nextern \"C\" const unsigned char ${_sym}_end[];\n")
  string(APPEND _entries "    {\"${_rel}\", ${_sym}, ${_sym}_end, \"${_mime}\"},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

set(_content "// Generated from the page bundle; do not edit.
#include \"platform/web_assets.hpp\"

#include <cstddef>

${_blobs}
${_decls}
namespace korvane::platform {
namespace {
struct Entry {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
  const char* mime;
};
const Entry kEntries[] = {
${_entries}    {nullptr, nullptr, nullptr, nullptr},
};
}  // namespace

std::optional<Asset> embedded_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = \"index.html\";
  for (const Entry* e = kEntries; e->path != nullptr; ++e) {
    if (path == e->path) {
      return Asset{std::string(reinterpret_cast<const char*>(e->begin), static_cast<std::size_t>(e->end - e->begin)),
                   e->mime};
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
