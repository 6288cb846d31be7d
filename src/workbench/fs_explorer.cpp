/*
 * Turns page requests into blocking POSIX calls on files and folders, with failures returned as
 * prefixed text instead of thrown. The operations on a given path or name check it first, then
 * copy it into a std::string, because the system calls need a terminated string. Listing, creating
 * and renaming build their paths through join and parent, so they share one set of component
 * rules. Descriptors and directory streams sit in small owners that release them on early returns.
 * No state passes between calls except a lazily created locale used for lower-casing names.
 */
#include "workbench/fs_explorer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/url_util.hpp"

namespace korvane::workbench::fs_explorer {

namespace {

// Trimming serves the test alone; callers go on with the untrimmed text, so " a" stays a different
// name from "a".
bool blank(std::string_view text) { return url_util::trim_unicode_space(text).empty(); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The error number comes in by value, so callers read errno before any formatting here can change
// it.
Unexpected os_fail(std::string_view prefix, int err) {
  return failf("{}: {}", prefix, Error::from_errno(err).message());
}

// The message the standard library gives a path with a NUL byte.
Unexpected nul_fail(std::string_view prefix) {
  return failf("{}: file name contained an unexpected NUL byte", prefix);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Sole owner of one descriptor. A negative value is accepted and means there is nothing to close,
// so the result of open can be wrapped before it is checked.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Closes now; the error of close(2), if any.
  int close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    // Cleared even when close fails, so the destructor cannot close a number that another thread
    // may have been given since.
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// write may take only part of the data, so the view shrinks by what was accepted until nothing is
// left. An interrupted call is repeated with the same remainder.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Created once, on first use, and kept for the life of the process. It makes case mapping
// independent of the process locale; if the system lacks it the result is null, and lower then
// changes ASCII letters only.
locale_t utf8_locale() {
  static locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

}  // namespace

std::string join(std::string_view base, std::string_view name) {
  // Tested before the empty base, so an absolute name wins whatever the base is.
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> parent(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes are already gone: "//" has shrunk to "/" and counts as a root, while "a/b/"
  // has become "a/b" and gives "a".
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view head = p.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  // The only slash was the leading one, as in "/a", so the parent is the root and not the empty
  // relative path.
  if (head.empty()) return std::string("/");
  return std::string(head);
}

std::string lower(std::string_view text) {
  const std::string valid = json::sanitize_utf8(text);
  std::string out;
  out.reserve(valid.size());
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data());
  const auto* end = p + valid.size();
  locale_t loc = utf8_locale();
  while (p < end) {
    std::size_t len = json::utf8_sequence_length(p, end);
    if (len == 0) len = 1;  // cannot happen after sanitising
    std::uint32_t cp = 0;
    if (len == 1) {
      cp = p[0];
    } else {
      // The mask keeps the payload bits of the lead byte. For the bytes C3 89, len is 2 and the
      // mask 1F, giving 3; the next byte adds 9, so cp is (3 << 6) | 9 = C9, which lowers to E9.
      cp = p[0] & (0xFF >> (len + 1));
      for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    }
    std::uint32_t low = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') low = cp + 32;
    } else if (loc) {
      low = static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    }
    json::append_utf8(out, low);
    p += len;
  }
  return out;
}

Result<std::vector<FsEntry>> read_dir(std::string_view path) {
  if (blank(path)) return fail("path required");
  if (has_nul(path)) return nul_fail("read_dir failed");
  const std::string dir(path);
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return os_fail("read_dir failed", errno);
  std::vector<FsEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end, so it
    // must be zero beforehand to tell the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return os_fail("read_dir entry failed", errno);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    // Some file systems do not fill in the type; only then is an extra stat spent. It does not
    // follow links, which matches d_type, so a link to a folder is not a folder either way.
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return os_fail("file_type failed", errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.push_back(FsEntry{json::sanitize_utf8(name), json::sanitize_utf8(join(path, name)), is_dir});
  }
  // Lower-cased once per entry, not once per comparison. Keys stay at the index of their entry,
  // which is why the sort moves indices and leaves both vectors in place.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a].first < keys[b].first;
  });
  std::vector<FsEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

Result<std::string> read_file(std::string_view path) {
  if (blank(path)) return fail("path required");
  if (has_nul(path)) return nul_fail("metadata failed");
  const std::string file(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return os_fail("metadata failed", errno);
  // Only regular files: a device never ends, a FIFO blocks its reader.
  if (S_ISDIR(st.st_mode)) return os_fail("read failed", EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("read failed: not a regular file");
  // Refuses an oversized file before opening it; the read loop enforces the cap again on the bytes
  // that really arrive.
  if (static_cast<std::uint64_t>(st.st_size) > kReadCap) {
    return failf("file too large ({} bytes > {} byte cap)", static_cast<std::uint64_t>(st.st_size), kReadCap);
  }
  // Opened without waiting (a FIFO put in its place since) and checked again.
  FdGuard fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_fail("read failed", errno);
  // Overwrites st, so the checks and sizes below describe the opened file and not whatever the
  // path named earlier.
  if (::fstat(fd.get(), &st) != 0) return os_fail("metadata failed", errno);
  if (S_ISDIR(st.st_mode)) return os_fail("read failed", EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("read failed: not a regular file");
  std::string data;
  data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kReadCap));
  // A file that grows while it is read stops at one byte past the cap.
  char buf[65536];
  while (data.size() <= kReadCap) {
    // The extra byte tells a file of exactly the cap from a longer one. With 4980736 bytes held,
    // at most 19265 more are requested, so data never exceeds 5000001.
    const std::size_t want = std::min(sizeof buf, kReadCap + 1 - data.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail("read failed", errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > kReadCap) {
    return failf("file too large ({} bytes > {} byte cap)",
                 std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), data.size()), kReadCap);
  }
  // Checked on the whole text, since a chunk boundary may split a multi-byte character.
  if (!json::is_valid_utf8(data)) return fail("file is not valid UTF-8");
  return data;
}

Result<void> write_file(std::string_view path, std::string_view content) {
  if (blank(path)) return fail("path required");
  if (has_nul(path)) return nul_fail("write failed");
  const std::string file(path);
  FdGuard fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_fail("write failed", errno);
  if (auto w = write_all(fd.get(), content); !w) return failf("write failed: {}", w.error().message());
  // Closed by hand because the destructor drops the result, and some file systems report a failed
  // write only at close.
  if (int err = fd.close(); err != 0) return os_fail("write failed", err);
  return {};
}

Result<void> create_entry(std::string_view parent_dir, std::string_view name, bool is_dir) {
  if (blank(name)) return fail("name required");
  const std::string target = join(parent_dir, name);
  const std::string_view prefix = is_dir ? "create_dir failed" : "create file failed";
  if (has_nul(target)) return nul_fail(prefix);
  struct stat st {};
  // stat follows links, so a dangling link passes this check and is refused by mkdir or the
  // exclusive open below.
  if (::stat(target.c_str(), &st) == 0) return failf("{} already exists", excerpt(target));
  if (is_dir) {
    if (::mkdir(target.c_str(), 0777) != 0) return os_fail(prefix, errno);
    return {};
  }
  // Exclusive: an item that appeared since the check (or a dangling link)
  // is never truncated or followed.
  FdGuard fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_fail(prefix, errno);
  return {};
}

Result<void> rename_entry(std::string_view path, std::string_view new_name) {
  if (blank(new_name)) return fail("new_name required");
  auto dir = parent(path);
  if (!dir) return fail("path has no parent");
  const std::string from(path);
  // For a bare "a.txt" the folder is empty and join returns the new name alone, keeping the rename
  // relative to the working directory.
  const std::string to = join(*dir, new_name);
  if (has_nul(from) || has_nul(to)) return nul_fail("rename failed");
  if (::rename(from.c_str(), to.c_str()) != 0) return os_fail("rename failed", errno);
  return {};
}

Result<void> delete_entry(std::string_view path, bool recursive) {
  const std::string target(path);
  if (recursive) {
    if (has_nul(target)) return nul_fail("remove_dir_all failed");
    struct stat st {};
    // remove_all does not treat a missing path as an error; this call makes it one.
    if (::lstat(target.c_str(), &st) != 0) return os_fail("remove_dir_all failed", errno);
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(target), ec);
    if (ec) return os_fail("remove_dir_all failed", ec.value());
    return {};
  }
  // A link is removed itself, never what it points at.
  struct stat st {};
  // A failed lstat is not reported here: control falls through to unlink, whose error is returned
  // under the file prefix.
  if (!has_nul(target) && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::rmdir(target.c_str()) != 0) return os_fail("remove_dir failed", errno);
    return {};
  }
  if (has_nul(target)) return nul_fail("remove_file failed");
  if (::unlink(target.c_str()) != 0) return os_fail("remove_file failed", errno);
  return {};
}

Result<void> reveal_in_finder(std::string_view path) {
  if (blank(path)) return fail("path required");
  if (has_nul(path)) return nul_fail("open -R failed");
  // The file manager opens the folder that holds the item.
  std::string folder = parent(path).value_or(std::string(path));
  // A single relative name has an empty parent, meaning the working directory.
  if (folder.empty()) folder = ".";
  // Always a path: never taken as an option ("-x") or as a URL ("http:x").
  if (folder.front() != '/') folder = "./" + folder;
  process::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {folder};
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  // The file manager belongs to the user: it outlives this program.
  cmd.new_session = true;
  cmd.ends_with_parent = false;
  auto child = process::Child::spawn(cmd);
  if (!child) return failf("open -R failed: {}", child.error().root());
  // The thread takes over the child handle and waits in one-hour rounds until it has ended, so the
  // caller returns at once.
  std::thread([owned = std::move(*child)]() mutable {
    while (!owned->wait_for(std::chrono::hours(1))) {
    }
  }).detach();
  return {};
}

}  // namespace korvane::workbench::fs_explorer
