#include "base/cgroup.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/fsutil.hpp"

namespace korvane::cgroup {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The folder that holds this program's cgroups below its own.
constexpr std::string_view kFolder = "korvane.sessions";

std::string text_of(const fs::path& path) {
  auto text = fsutil::read_file(path);
  return text ? std::move(*text) : std::string();
}

// Where cgroup v2 is mounted, from /proc/self/mountinfo ("... - cgroup2 ...").
std::optional<fs::path> v2_mount() {
  std::istringstream lines(text_of("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, rootdir, mount;
    if (fields >> id >> parent >> dev >> rootdir >> mount) return fs::path(mount);
  }
  return std::nullopt;
}

// This process's cgroup v2 path ("0::/path" in /proc/self/cgroup).
std::optional<std::string> own_path() {
  std::istringstream lines(text_of("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path);
  if (!out) return false;
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::optional<fs::path> find_root() {
  auto mount = v2_mount();
  auto own = own_path();
  if (!mount || !own) return std::nullopt;
  fs::path base = *mount;
  fs::path rel = fs::path(*own).relative_path();
  if (!rel.empty()) base /= rel;
  fs::path folder = base / std::string(kFolder);
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec || !fs::exists(folder / "cgroup.procs", ec)) return std::nullopt;
  // A cgroup this process may not write to is of no use.
  if (::access((folder / "cgroup.procs").c_str(), W_OK) != 0) return std::nullopt;
  return folder;
}

}  // namespace

namespace {
std::atomic<bool> usable{true};
}  // namespace

void set_usable(bool on) { usable.store(on); }

std::optional<fs::path> root() {
  static const std::optional<fs::path> found = find_root();
  if (!usable.load()) return std::nullopt;
  return found;
}

std::optional<fs::path> make(std::string_view name) {
  auto base = root();
  if (!base || !valid_name(name)) return std::nullopt;
  fs::path group = *base / std::string(name);
  std::error_code ec;
  fs::create_directory(group, ec);
  if (ec || !fs::exists(group / "cgroup.procs", ec)) return std::nullopt;
  return group;
}

std::optional<fs::path> find(std::string_view name) {
  auto base = root();
  if (!base || !valid_name(name)) return std::nullopt;
  fs::path group = *base / std::string(name);
  std::error_code ec;
  if (!fs::exists(group / "cgroup.procs", ec)) return std::nullopt;
  return group;
}

namespace {

// Depth of the walk for other folders of this program's cgroups: far deeper
// than any desktop's or service manager's layout.
constexpr int kFindDepth = 12;

// Usable as a group of this program's: it exists and this process may move
// processes out of it and end them.
bool writable_group(const fs::path& group) {
  std::error_code ec;
  return fs::exists(group / "cgroup.procs", ec) && ::access((group / "cgroup.procs").c_str(), W_OK) == 0;
}

// Every folder of this program's cgroups below `dir` (not below one of them:
// nothing of this program's is there).
void folders_below(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (it->path().filename() == kFolder) {
      out.push_back(it->path());
      continue;
    }
    if (depth > 0) folders_below(it->path(), depth - 1, out);
  }
}

}  // namespace

std::optional<fs::path> find_anywhere(std::string_view name) { return find_each_anywhere({std::string(name)}).front(); }

std::vector<std::optional<fs::path>> find_each_anywhere(const std::vector<std::string>& names) {
  std::vector<std::optional<fs::path>> out(names.size());
  std::vector<std::size_t> elsewhere;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out[i] = find(names[i]);
    if (!out[i] && valid_name(names[i])) elsewhere.push_back(i);
  }
  if (elsewhere.empty() || !usable.load()) return out;
  auto mount = v2_mount();
  if (!mount) return out;
  std::vector<fs::path> folders;
  folders_below(*mount, kFindDepth, folders);
  for (std::size_t i : elsewhere) {
    for (const fs::path& folder : folders) {
      fs::path group = folder / names[i];
      if (writable_group(group)) {
        out[i] = std::move(group);
        break;
      }
    }
  }
  return out;
}

std::vector<pid_t> members(const fs::path& group) {
  std::vector<pid_t> out;
  std::istringstream lines(text_of(group / "cgroup.procs"));
  for (long pid; lines >> pid;) out.push_back(static_cast<pid_t>(pid));
  std::error_code ec;
  for (fs::directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    auto below = members(it->path());
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

void signal_all(const fs::path& group, int sig) {
  for (pid_t pid : members(group))
    if (pid > 1 && pid != ::getpid()) ::kill(pid, sig);
}

void kill_all(const fs::path& group) {
  std::error_code ec;
  if (fs::exists(group / "cgroup.kill", ec) && write_text(group / "cgroup.kill", "1")) return;
  // Without cgroup.kill a member may fork while it is killed: again until
  // none is left (bounded: a tree cannot grow forever under SIGKILL).
  for (int round = 0; round < 100; ++round) {
    auto left = members(group);
    if (left.empty()) return;
    for (pid_t pid : left)
      if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
}

bool wait_empty(const fs::path& group, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // "populated 0" once no process is left in it or below.
    std::string events = text_of(group / "cgroup.events");
    if (events.empty()) return !fs::exists(group);
    if (events.find("populated 0") != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    // cgroup.events is a file that notifies its changes as a modification.
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in >= 0 && ::inotify_add_watch(in, (group / "cgroup.events").c_str(), IN_MODIFY) >= 0) {
      if (text_of(group / "cgroup.events").find("populated 0") != std::string::npos) {
        ::close(in);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      struct pollfd p {in, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<long>(0, std::min<long>(left, 100))));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (in >= 0) ::close(in);
  }
}

bool remove(const fs::path& group) {
  // Folders below it first (a tree may have made its own).
  std::error_code ec;
  for (fs::directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) cgroup::remove(it->path());
  }
  if (::rmdir(group.c_str()) == 0) return true;
  return errno == ENOENT;
}

}  // namespace korvane::cgroup
