#include "workbench/pty_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/process.hpp"
#include "core/bridge.hpp"

namespace korvane::workbench {

namespace {

constexpr std::string_view kPtyTerminalLog = "pty_terminal";
// How long a chunk waits at most for the terminal page to make room, in
// steps between which queued keystrokes are written.
constexpr std::chrono::milliseconds kRoomStep{50};
constexpr int kRoomSteps = 20;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string os_error(int err) { return Error::from_errno(err).message(); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    set_cloexec(static_cast<int>(fd));
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// SHELL of this process, else the user's login shell from the password
// database, else "/bin/bash".
std::string default_program() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell && json::is_valid_utf8(shell)) return shell;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell && json::is_valid_utf8(found->pw_shell)) {
    return found->pw_shell;
  }
  return "/bin/bash";
}

std::string home_dir(const process::Env& env) {
  if (auto home = env.get("HOME"); home && !home->empty()) return *home;
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(int slave, int master, int report, const char* path, char* const* argv,
                             char* const* envp, const char* dir, pid_t parent) {
  // The shell ends with this process, however it ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != parent) ::_exit(127);
  ::close(master);
  if (::login_tty(slave) != 0) {
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  // This process ignores SIGPIPE and may block signals on its threads; the
  // shell starts with the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)!::chdir(dir);
  // Nothing but the terminal and the report pipe reaches the shell.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  ::execve(path, argv, envp);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

// ---------------------------------------------------------------------------
// Base64.

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i) {
    if (sextet(static_cast<unsigned char>(text[i])) < 0) {
      if (text[i] == '=') return failf("invalid padding at offset {}", i);
      return failf("invalid symbol {} at offset {}", static_cast<int>(static_cast<unsigned char>(text[i])), i);
    }
  }
  if (text.size() % 4 != 0) return failf("invalid input length {}: not padded to a multiple of 4", text.size());
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (body % 4 == 1) return failf("invalid last symbol at offset {}", body - 1);
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return failf("invalid last symbol {} at offset {}", static_cast<int>(static_cast<unsigned char>(text[body - 1])),
                 body - 1);
  }
  return out;
}

// ---------------------------------------------------------------------------
// One terminal.

class PtySession {
 public:
  PtySession(int master, dev_t tty, pid_t pid, int pidfd, int wake)
      : master_(master), tty_(tty), pid_(pid), pidfd_(pidfd), wake_(wake) {}
  ~PtySession() {
    close_fd(master_);
    close_fd(pidfd_);
    close_fd(wake_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  int pidfd() const { return pidfd_; }
  int wake() const { return wake_; }

  // Queues the bytes for the terminal's own thread; never waits for the
  // program to read them.
  Result<void> write(std::string_view id, std::string_view bytes) {
    if (bytes.empty()) return {};
    {
      std::lock_guard lock(writer_mu_);
      if (write_error_) return fail(*write_error_);
      const std::size_t waiting = pending_.size() - sent_;
      if (waiting + bytes.size() > kMaxPendingInput) {
        return failf("pty {} is not reading its input: {} bytes are waiting, at most {} may", id, waiting,
                     kMaxPendingInput);
      }
      pending_.append(bytes);
    }
    notify();
    return {};
  }

  // Whether input waits for the terminal.
  bool has_input() {
    std::lock_guard lock(writer_mu_);
    return sent_ < pending_.size();
  }

  // On the terminal's thread: writes what the terminal takes now.
  void flush_input() {
    std::lock_guard lock(writer_mu_);
    while (sent_ < pending_.size()) {
      ssize_t n = ::write(master_, pending_.data() + sent_, pending_.size() - sent_);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        write_error_ = Error::from_errno(errno);
        break;
      }
      sent_ += static_cast<std::size_t>(n);
    }
    if (sent_ == pending_.size() || write_error_) {
      pending_.clear();
      sent_ = 0;
    } else if (sent_ > kMaxPendingInput / 2) {
      pending_.erase(0, sent_);
      sent_ = 0;
    }
  }

  Result<void> resize(std::string_view id, std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(master_mu_);
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return failf("failed to resize pty {}: {}", id, os_error(errno));
    return {};
  }

  // Ends everything that runs on the terminal: SIGHUP to the shell and
  // SIGTERM to every process group on the terminal, then, after a short
  // wait, SIGKILL to what still runs. Jobs that ignore the hangup (nohup,
  // disown) end with the tab.
  Result<void> kill(std::string_view id) {
    std::lock_guard lock(child_mu_);
    // An ended child has nothing left to signal (and its id may be reused).
    if (reap_locked()) {
      signal_groups(SIGKILL);
      return {};
    }
    if (::kill(pid_, SIGHUP) != 0 && errno != ESRCH) return failf("failed to kill pty {}: {}", id, os_error(errno));
    signal_groups(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kKillGrace;
    wait_exit_until(deadline);
    while (reap_locked() && !terminal_groups().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reap_locked()) {
      if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
        return failf("failed to kill pty {}: {}", id, os_error(errno));
      }
    }
    signal_groups(SIGKILL);
    return {};
  }

  // Whether the shell has ended (it may not be reaped yet).
  bool shell_ended() {
    if (pidfd_ >= 0) {
      struct pollfd p {};
      p.fd = pidfd_;
      p.events = POLLIN;
      return ::poll(&p, 1, 0) > 0;
    }
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
  }

  // Waits until the shell has ended and reaps it. Waiting goes through the
  // process descriptor, so no lock is held and no other process is waited for.
  void wait_and_reap() {
    {
      std::lock_guard lock(child_mu_);
      if (reap_locked()) return;
    }
    if (pidfd_ >= 0) {
      struct pollfd p {};
      p.fd = pidfd_;
      p.events = POLLIN;
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(child_mu_);
    reap_locked();
  }

  void notify() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // True once the child has been reaped.
  bool reap_locked() {
    if (reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      process::release_child(pid_);
    }
    return reaped_;
  }

  void wait_exit_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (reap_locked()) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (pidfd_ >= 0) {
        struct pollfd p {};
        p.fd = pidfd_;
        p.events = POLLIN;
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
      } else {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(10)));
      }
    }
  }

  // The process groups of the live processes whose controlling terminal is
  // this one, or that belong to the shell's session; never this process's
  // own group.
  std::vector<pid_t> terminal_groups() const {
    std::vector<pid_t> groups;
    const pid_t own = ::getpgrp();
    process::for_each_process_stat([&](pid_t, const char* fields) {
      char state = 0;
      int ppid = 0, pgrp = 0, session = 0, tty_nr = 0;
      if (std::sscanf(fields, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty_nr) != 5) return;
      if (state == 'Z' || state == 'X' || pgrp <= 1 || pgrp == own) return;
      const unsigned major_nr = (static_cast<unsigned>(tty_nr) >> 8) & 0xfffU;
      const unsigned minor_nr = (static_cast<unsigned>(tty_nr) & 0xffU) | ((static_cast<unsigned>(tty_nr) >> 12) & 0xfff00U);
      const bool on_terminal = tty_nr != 0 && major_nr == major(tty_) && minor_nr == minor(tty_);
      if (!on_terminal && session != pid_) return;
      if (std::find(groups.begin(), groups.end(), pgrp) == groups.end()) groups.push_back(pgrp);
    });
    return groups;
  }

  void signal_groups(int sig) const {
    for (pid_t group : terminal_groups()) ::killpg(group, sig);
  }

  std::mutex master_mu_;
  int master_;
  dev_t tty_;
  std::mutex writer_mu_;
  std::string pending_;
  std::size_t sent_ = 0;
  std::optional<Error> write_error_;
  std::mutex child_mu_;
  pid_t pid_;
  int pidfd_;
  int wake_;
  bool reaped_ = false;
};

// ---------------------------------------------------------------------------
// The manager.

PtyManager::~PtyManager() = default;

Result<std::string> PtyManager::spawn(std::shared_ptr<PageEmitter> emitter, const std::optional<std::string>& shell,
                                      const std::string& cwd, const std::map<std::string, std::string>& env) {
  // 1. The pair, 24 rows by 80 columns.
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_row = kInitialRows;
  ws.ws_col = kInitialCols;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return failf("failed to allocate pty: {}", os_error(errno));
  }
  set_cloexec(master);
  set_cloexec(slave);
  struct stat slave_st {};
  const dev_t tty = ::fstat(slave, &slave_st) == 0 ? slave_st.st_rdev : 0;

  // 2.-3. The login shell and its environment.
  const std::string program = shell ? *shell : default_program();
  process::Env child_env = process::Env::current();
  child_env.set("TERM", "xterm-256color");
  for (const auto& [name, value] : env) child_env.set(name, value);
  const std::string dir = !cwd.empty() && is_directory(cwd) ? cwd : home_dir(child_env);
  auto spawn_error = [&](int err) {
    close_fd(master);
    close_fd(slave);
    return failf("failed to spawn pty shell '{}': {}", excerpt(program), os_error(err));
  };
  if (program.empty() || program.find('\0') != std::string::npos) return spawn_error(ENOENT);
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = process::find_executable(program, child_env.get("PATH").value_or(""));
    if (!found) return spawn_error(ENOENT);
    path = *found;
  }
  std::vector<std::string> entries = child_env.entries();
  for (const auto& e : entries) {
    if (e.find('\0') != std::string::npos) return spawn_error(EINVAL);
  }
  std::string arg0 = program, login = "-l";
  std::vector<char*> argv = {arg0.data(), login.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // 4. Start it on the subordinate side; exec failures come back on a pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(errno);
  process::ignore_sigpipe();
  const pid_t parent = ::getpid();
  int fork_err = 0;
  pid_t pid = process::start_owned_child([&] {
    pid_t forked = ::fork();
    if (forked == 0) exec_child(slave, master, report[1], path.c_str(), argv.data(), envp.data(), dir.c_str(), parent);
    fork_err = errno;
    return forked;
  });
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return spawn_error(fork_err);
  }
  const int pidfd = open_pidfd(pid);
  ::close(report[1]);
  close_fd(slave);
  int exec_err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process::release_child(pid);
    if (pidfd >= 0) ::close(pidfd);
    return spawn_error(exec_err);
  }

  // 5. The reading handle and the writer. On failure the shell is not
  // signalled: it loses its terminal, and is reaped when it has ended.
  auto handle_error = [&](std::string what, int err) {
    close_fd(master);
    std::thread([pid, pidfd] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      process::release_child(pid);
      if (pidfd >= 0) ::close(pidfd);
    }).detach();
    return failf("{}: {}", what, os_error(err));
  };
  int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) return handle_error("failed to clone pty reader", errno);
  // Input waits in the session's queue and goes out from the terminal's own
  // thread; nothing blocks on a program that does not read.
  int flags = ::fcntl(master, F_GETFL);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0 || wake < 0) {
    int err = errno;
    ::close(reader);
    if (wake >= 0) ::close(wake);
    return handle_error("failed to take pty writer", err);
  }
  auto session = std::make_shared<PtySession>(master, tty, pid, pidfd, wake);

  // 6. Register it.
  std::string id = ids::new_uuid_v4();
  {
    std::lock_guard lock(mu_);
    sessions_.emplace(id, session);
  }

  // 7. Its reader thread.
  try {
    std::thread(&PtyManager::read_loop, shared_from_this(), id, session, reader, std::move(emitter)).detach();
  } catch (const std::system_error& e) {
    remove(id);
    ::close(reader);
    ::kill(pid, SIGKILL);
    session->wait_and_reap();
    return failf("failed to start pty reader: {}", e.what());
  }
  return id;
}

std::shared_ptr<PtySession> PtyManager::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

void PtyManager::remove(const std::string& id) {
  std::shared_ptr<PtySession> dropped;
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    dropped = std::move(it->second);
    sessions_.erase(it);
  }
}

Result<void> PtyManager::write(std::string_view id, std::string_view bytes) {
  auto session = find(id);
  if (!session) return failf("unknown pty id: {}", excerpt(id));
  return session->write(id, bytes);
}

Result<void> PtyManager::resize(std::string_view id, std::uint16_t rows, std::uint16_t cols) {
  auto session = find(id);
  if (!session) return failf("unknown pty id: {}", excerpt(id));
  return session->resize(id, rows, cols);
}

Result<void> PtyManager::kill(std::string_view id) {
  auto session = find(id);
  if (!session) return failf("unknown pty id: {}", excerpt(id));
  return session->kill(id);
}

std::size_t PtyManager::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool PtyManager::contains(std::string_view id) const { return find(id) != nullptr; }

std::optional<pid_t> PtyManager::child_pid(std::string_view id) const {
  auto session = find(id);
  if (!session) return std::nullopt;
  return session->pid();
}

void PtyManager::read_loop(std::shared_ptr<PtyManager> manager, std::string id, std::shared_ptr<PtySession> session,
                           int reader, std::shared_ptr<PageEmitter> emitter) {
  std::vector<char> buf(kReadChunk);
  auto send = [&](ssize_t n) {
    if (emitter) {
      // A terminal's output is never dropped: the reader waits while the
      // terminal page holds its bound, so a flood is paced by the page.
      // Meanwhile keystrokes still go in (an interrupt for the flood).
      for (int step = 0; step < kRoomSteps; ++step) {
        const bool room = emitter->wait_for_room(bridge::kTerminalWindow, kRoomStep);
        if (session->has_input()) session->flush_input();
        if (room) break;
      }
      bridge::emit_native(*emitter, kPtyTopic, "data",
                          json::Value{{"ptyId", id},
                                      {"data", base64_encode(std::string_view(buf.data(), static_cast<std::size_t>(n)))}});
    }
  };
  // One read; false once the output has ended (or failed).
  auto read_some = [&](bool& done) {
    ssize_t n = ::read(reader, buf.data(), buf.size());
    if (n > 0) {
      send(n);
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Linux reports the end of a terminal's output (every subordinate
    // handle closed) as EIO.
    if (n < 0 && errno != EIO) {
      logging::warn(kPtyTerminalLog, "pty read loop error", {{"id", id}, {"error", os_error(errno)}});
    }
    done = true;
    return false;
  };
  // Once the shell has ended, a job it left behind may still hold the
  // terminal: the output then ends after a quiet pause (or a bounded time).
  constexpr int kQuietMs = 150;
  constexpr auto kDrainLimit = std::chrono::seconds(2);
  std::optional<std::chrono::steady_clock::time_point> draining;
  bool ended = false;
  while (!ended) {
    std::array<struct pollfd, 3> fds{};
    fds[0].fd = reader;
    fds[0].events = static_cast<short>(POLLIN | (session->has_input() ? POLLOUT : 0));
    fds[1].fd = session->wake();
    fds[1].events = POLLIN;
    fds[2].fd = session->pidfd();
    fds[2].events = POLLIN;
    const bool watch_pidfd = session->pidfd() >= 0 && !draining;
    // Without a process descriptor the shell's end is looked for in steps.
    const int timeout = draining ? kQuietMs : (session->pidfd() >= 0 ? -1 : 200);
    int r = ::poll(fds.data(), watch_pidfd ? 3 : 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      logging::warn(kPtyTerminalLog, "pty read loop error", {{"id", id}, {"error", os_error(errno)}});
      break;
    }
    if (r == 0 && draining) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained = 0;
      (void)!::read(session->wake(), &drained, sizeof drained);
    }
    if (fds[0].revents & POLLOUT) session->flush_input();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) read_some(ended);
    if (draining) {
      if (std::chrono::steady_clock::now() > *draining) break;
    } else if ((watch_pidfd && (fds[2].revents & POLLIN)) || (session->pidfd() < 0 && session->shell_ended())) {
      draining = std::chrono::steady_clock::now() + kDrainLimit;
    }
  }
  if (emitter) bridge::emit_native(*emitter, kPtyTopic, "exit", json::Value{{"ptyId", id}});
  ::close(reader);
  // Registered until the shell is reaped: a shell that closed its terminal
  // but runs on can still be killed.
  session->wait_and_reap();
  manager->remove(id);
}

}  // namespace korvane::workbench
