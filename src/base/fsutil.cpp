/*
 * Creates folders, reads files and replaces them whole on POSIX calls, turning errno into an error
 * chain that names the step and the path. A write goes to a randomly named sibling, is synced and
 * then renamed over the target, so a killed write leaves at most a leftover beside it. The sweep
 * recognises such leftovers by the same name pattern that the writer builds, so the two must
 * change together. Files that do not parse are renamed rather than deleted, which has to happen
 * before the write that replaces them.
 */
#include "base/fsutil.hpp"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/rand.h>

#include "base/logging.hpp"
#include "base/timefmt.hpp"

namespace korvane::fsutil {

namespace {
// Callers pass errno as a value, saved first where a cleanup call could overwrite it.
Error os_error(std::string_view what, const fs::path& p, int err) {
  return Error::from_errno(err).context(fmt::format("{} {}", what, p.string()));
}

// Closes the descriptor on every return path; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<void> create_dirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error("creating", dir, ENOTDIR));
  }
  // Parents are made first, by recursion. The root folder is its own parent, so the second test
  // ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    KV_TRY(create_dirs(dir.parent_path(), mode));
  }
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error("creating", dir, errno));
  // mkdir honours the umask; make the mode exact.
  ::chmod(dir.c_str(), mode);
  return {};
}

namespace {
// Whether `path` lies inside `root` (or is it); both absolute and normal.
bool lies_within(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters, so /a/bc does not count as inside /a/b
  // although the string starts the same.
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == path.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}
}  // namespace

Result<fs::path> confined_path(const fs::path& root, const fs::path& rel) {
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) {
    return fail(fmt::format("{} is not a path inside {}", excerpt(rel.string()), root.string()));
  }
  for (const auto& part : rel) {
    if (part == "..") return fail(fmt::format("{} leaves {}", excerpt(rel.string()), root.string()));
  }
  std::error_code ec;
  // The root is resolved as well, since the link targets below are compared in resolved form; a
  // root reached through a link would otherwise seem to exclude its own contents.
  fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) base = root.lexically_normal();
  fs::path at = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) {
      // Not there (or beneath a file): the rest is made as real folders, or
      // the write itself reports what is in the way.
      if (errno == ENOENT || errno == ENOTDIR) break;
      return fail(os_error("examining", at, errno));
    }
    // A link is judged by where it finally resolves. If that is inside, the walk goes on through
    // it, so a further link beneath its target is examined too.
    if (S_ISLNK(st.st_mode)) {
      std::error_code rec;
      fs::path resolved = fs::weakly_canonical(at, rec);
      if (rec || !lies_within(resolved, base)) {
        return fail(fmt::format("{} is a symbolic link that leaves {}; nothing is written through it", at.string(),
                                root.string()));
      }
    }
  }
  return root / rel;
}

Result<void> sync_dir(const fs::path& dir) {
  Fd d;
  // The parent path of a bare file name is empty, which stands for the current folder.
  d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0) return fail(os_error("opening", dir, errno));
  if (::fsync(d.fd) != 0) return fail(os_error("syncing", dir, errno));
  return {};
}

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // RAND_bytes only fails without an entropy source; fall back to urandom.
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      [[maybe_unused]] auto r = ::read(fd, bytes.data(), n);
      ::close(fd);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned char c : bytes) {
    // Each byte gives two digits, high half first: 0xAF becomes "af".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

namespace {
// `<name>.tmp-<12 hex digits>`.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempRandomBytes = 6;
// Six random bytes give twelve digits, and is_temp_of accepts exactly that length.
constexpr std::size_t kTempSuffixHex = 2 * kTempRandomBytes;
}  // namespace

fs::path temp_path_for(const fs::path& path) {
  fs::path tmp = path;
  tmp += std::string(kTempMark) + random_hex(kTempRandomBytes);
  return tmp;
}

Result<void> write_atomic(const fs::path& path, std::string_view data, WriteOptions opts) {
  fs::path tmp = temp_path_for(path);
  Fd f;
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so an existing
  // file is never truncated or written through.
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode);
  if (f.fd < 0) return fail(os_error("creating", tmp, errno));
  ::fchmod(f.fd, opts.mode);
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the cleanup, because unlink may change errno and the error would then report
      // the wrong cause.
      int err = errno;
      cleanup();
      return fail(os_error("writing", tmp, err));
    }
    // A write may take only part of the data; the loop continues from the first byte not yet
    // written.
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename. In the other order, a crash could leave the
  // target's name on an incomplete file.
  if (::fsync(f.fd) != 0) {
    int err = errno;
    cleanup();
    return fail(os_error("syncing", tmp, err));
  }
  ::close(f.fd);
  // Stops the destructor from closing the number again, by when another thread may have been given
  // it for a different file.
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    cleanup();
    return fail(os_error("renaming onto", path, err));
  }
  // The rename has already happened here, so a failure of this sync is returned although the
  // target holds the new content.
  if (opts.sync_dir) {
    KV_TRY(sync_dir(path.parent_path()));
  }
  return {};
}

bool is_temp_of(std::string_view file_name, std::string_view target_name) {
  // For target "a.json" the name must be 6 + 5 + 12 = 23 bytes long, as in
  // "a.json.tmp-0123456789ab".
  if (file_name.size() != target_name.size() + kTempMark.size() + kTempSuffixHex) return false;
  if (!file_name.starts_with(target_name) || file_name.substr(target_name.size(), kTempMark.size()) != kTempMark) {
    return false;
  }
  for (char c : file_name.substr(target_name.size() + kTempMark.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_stale_temp_file(const fs::directory_entry& entry) {
  struct stat st {};
  // Uses lstat, so a link is refused whatever it points to. A file that has vanished meanwhile is
  // not stale either.
  if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A file changed "in the future" (a clock set back) is not taken either.
  return now.tv_sec - st.st_mtim.tv_sec >= kStaleTempAge.count();
}

std::size_t remove_stale_temps(const fs::path& dir, const std::function<bool(std::string_view)>& is_target) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened sets ec, so the loop never runs and the result is 0. An error
  // while stepping ends the sweep with the count so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The last mark is the one that counts, as a target's own name may contain ".tmp-". A mark at
    // position 0 would leave an empty target name.
    const auto mark = name.rfind(kTempMark);
    if (mark == std::string::npos || mark == 0) continue;
    const std::string_view target = std::string_view(name).substr(0, mark);
    // The name checks come first, so only files that match a wanted target cost an lstat.
    if (!is_temp_of(name, target) || !is_target(target) || !is_stale_temp_file(*it)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

std::size_t remove_stale_temps(const fs::path& dir, std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> targets(names);
  return remove_stale_temps(dir, [&targets](std::string_view target) {
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  });
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    // Only ENOENT means absent; a path that runs beneath a regular file gives ENOTDIR and is an
    // error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error("opening", path, errno));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("reading", path, errno));
    }
    // Zero bytes mark the end of the file, so its size is never asked for and a file that grows
    // during the read is still read to its end.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const fs::path& path) {
  auto r = read_file_if_exists(path);
  if (!r) return fail(std::move(r).error());
  // Turns the absent case back into the error that a failed open would have given.
  if (!*r) return fail(os_error("opening", path, ENOENT));
  return std::move(**r);
}

Result<fs::path> move_aside_corrupt(const fs::path& path) {
  fs::path target = path;
  target += ".corrupt-" + utc_file_stamp();
  // rename replaces an existing file, so a second move with the same stamp gets six more hex
  // digits to keep the earlier copy.
  if (fs::exists(target)) target += "-" + random_hex(3);
  if (::rename(path.c_str(), target.c_str()) != 0) return fail(os_error("moving aside", path, errno));
  return target;
}

Result<std::optional<fs::path>> move_aside_unparsed(const fs::path& path, std::string_view what,
                                                    std::string_view log_target,
                                                    const std::function<Result<void>(std::string_view)>& parses) {
  struct stat st {};
  // Nothing at the path, or something other than a regular file, leaves nothing to preserve and
  // the save may proceed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<fs::path>();
  auto text = read_file(path);
  // A file that cannot be read counts as unparsed, with the read error as the reason, so it is
  // moved aside as well.
  Result<void> parsed = text ? parses(*text) : Result<void>(fail(std::move(text).error()));
  if (parsed) return std::optional<fs::path>();
  // A parse error quotes the file's text.
  const std::string problem = logging::outside(parsed.error().chain());
  auto moved = move_aside_corrupt(path);
  if (!moved) {
    logging::warn(log_target, fmt::format("{} did not parse and could not be moved aside", what),
                  {{"path", path.string()}, {"error", moved.error().chain()}});
    return fail(std::move(moved).error().context(
        fmt::format("keeping {}, which did not parse, before writing over it", path.string())));
  }
  logging::warn(log_target, fmt::format("{} did not parse; moved aside before saving", what),
                {{"path", path.string()}, {"moved_to", moved->string()}, {"error", problem}});
  return std::optional<fs::path>(std::move(*moved));
}

}  // namespace korvane::fsutil
