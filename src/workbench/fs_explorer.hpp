// The file explorer of the workbench page: list a folder, read and write a
// text file, create, rename and delete a file or folder, show an item in the
// file manager. Paths are used as the page sent them (not trimmed, expanded
// or made absolute); a required path or name must not be blank, and a path
// holding a NUL byte is refused under the step's prefix (it would name a
// different file to the operating system). Every failure of the operating
// system is "<prefix>: <the system's description> (os error N)". Nothing is
// kept between calls; every function blocks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace korvane::workbench::fs_explorer {

// The largest file `read_file` reads (decimal bytes).
inline constexpr std::size_t kReadCap = 5'000'000;

// One item of a listing; `name` and `path` have invalid UTF-8 replaced.
struct FsEntry {
  std::string name;
  std::string path;  // the listed path as given, joined with the name
  bool is_dir = false;  // the item itself, links not followed

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("path", s.path);
    f("is_dir", s.is_dir);
  }
  bool operator==(const FsEntry&) const = default;
};

// Folders first, then by the lower-cased name (stable). Errors: "path
// required", "read_dir failed: …", "read_dir entry failed: …", "file_type
// failed: …".
Result<std::vector<FsEntry>> read_dir(std::string_view path);
// The whole file as text. Errors: "path required", "metadata failed: …",
// "file too large (<size> bytes > 5000000 byte cap)", "read failed: …", "file
// is not valid UTF-8".
Result<std::string> read_file(std::string_view path);
// Creates the file or replaces its content (the parent folder must exist).
// Errors: "path required", "write failed: …".
Result<void> write_file(std::string_view path, std::string_view content);
// One empty file or one folder at `parent` joined with `name`. Errors: "name
// required", "<target> already exists", "create_dir failed: …", "create file
// failed: …".
Result<void> create_entry(std::string_view parent, std::string_view name, bool is_dir);
// Renames the item to `new_name` inside its folder (replacing what is there
// as rename(2) does). Errors: "new_name required", "path has no parent",
// "rename failed: …".
Result<void> rename_entry(std::string_view path, std::string_view new_name);
// A file, an empty folder, or with `recursive` a whole tree (links removed as
// links). Errors: "remove_dir_all failed: …", "remove_dir failed: …",
// "remove_file failed: …".
Result<void> delete_entry(std::string_view path, bool recursive);
// Opens the item's folder in the desktop's file manager (`xdg-open`) without
// waiting for it. Errors: "path required", "open -R failed: …" (it could not
// be started).
Result<void> reveal_in_finder(std::string_view path);

// Path helpers with the component rules of the listing and rename: `join`
// puts one "/" between the parts unless `base` is empty or already ends in
// one, and an absolute `name` replaces `base`; `parent` is the path without
// its last component ("" for a single relative component), none for an empty
// path or a root.
std::string join(std::string_view base, std::string_view name);
std::optional<std::string> parent(std::string_view path);
// Unicode lower case of UTF-8 text (simple, per code point).
std::string lower(std::string_view text);

}  // namespace korvane::workbench::fs_explorer
