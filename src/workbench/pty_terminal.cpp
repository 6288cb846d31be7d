#include "workbench/pty_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <array>
#include <cerrno>
#include <chrono>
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

constexpr std::string_view kTarget = "pty_terminal";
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

std::string default_program() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell && json::is_valid_utf8(shell)) return shell;
  return "/bin/zsh";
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
                             char* const* envp, const char* dir) {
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
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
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
  PtySession(int master, int writer, pid_t pid, int pidfd) : master_(master), writer_(writer), pid_(pid), pidfd_(pidfd) {}
  ~PtySession() {
    close_fd(master_);
    close_fd(writer_);
    close_fd(pidfd_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pid_t pid() const { return pid_; }

  Result<void> write(std::string_view bytes) {
    std::lock_guard lock(writer_mu_);
    while (!bytes.empty()) {
      ssize_t n = ::write(writer_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> resize(std::string_view id, std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard lock(master_mu_);
    struct winsize ws {};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return failf("failed to resize pty {}: {}", id, os_error(errno));
    return {};
  }

  Result<void> kill(std::string_view id) {
    std::lock_guard lock(child_mu_);
    // An ended child has nothing left to signal (and its id may be reused).
    if (reap_locked()) return {};
    if (::kill(pid_, SIGHUP) != 0) return failf("failed to kill pty {}: {}", id, os_error(errno));
    for (int check = 0; check < 5; ++check) {
      if (check > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (reap_locked()) return {};
    }
    if (::kill(pid_, SIGKILL) != 0) return failf("failed to kill pty {}: {}", id, os_error(errno));
    return {};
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

 private:
  // True once the child has been reaped.
  bool reap_locked() {
    if (reaped_) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

  std::mutex master_mu_;
  int master_;
  std::mutex writer_mu_;
  int writer_;
  std::mutex child_mu_;
  pid_t pid_;
  int pidfd_;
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

  // 2.-3. The login shell and its environment.
  const std::string program = shell ? *shell : default_program();
  process::Env child_env = process::Env::current();
  child_env.set("TERM", "xterm-256color");
  for (const auto& [name, value] : env) child_env.set(name, value);
  const std::string dir = !cwd.empty() && is_directory(cwd) ? cwd : home_dir(child_env);
  auto spawn_error = [&](int err) {
    close_fd(master);
    close_fd(slave);
    return failf("failed to spawn pty shell '{}': {}", program, os_error(err));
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
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return spawn_error(err);
  }
  if (pid == 0) exec_child(slave, master, report[1], path.c_str(), argv.data(), envp.data(), dir.c_str());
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
      if (pidfd >= 0) ::close(pidfd);
    }).detach();
    return failf("{}: {}", what, os_error(err));
  };
  int reader = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) return handle_error("failed to clone pty reader", errno);
  int writer = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    int err = errno;
    ::close(reader);
    return handle_error("failed to take pty writer", err);
  }
  auto session = std::make_shared<PtySession>(master, writer, pid, pidfd);

  // 6. Register it.
  std::string id = ids::new_uuid_v4();
  {
    std::lock_guard lock(mu_);
    sessions_.emplace(id, session);
  }

  // 7. Its reader thread.
  try {
    std::thread(&PtyManager::read_loop, shared_from_this(), id, reader, std::move(emitter)).detach();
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
  if (!session) return failf("unknown pty id: {}", id);
  return session->write(bytes);
}

Result<void> PtyManager::resize(std::string_view id, std::uint16_t rows, std::uint16_t cols) {
  auto session = find(id);
  if (!session) return failf("unknown pty id: {}", id);
  return session->resize(id, rows, cols);
}

Result<void> PtyManager::kill(std::string_view id) {
  auto session = find(id);
  if (!session) return failf("unknown pty id: {}", id);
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

void PtyManager::read_loop(std::shared_ptr<PtyManager> manager, std::string id, int reader,
                           std::shared_ptr<PageEmitter> emitter) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    ssize_t n = ::read(reader, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Linux reports the end of a terminal's output (every subordinate
      // handle closed) as EIO.
      if (errno != EIO) {
        logging::warn(kTarget, "pty read loop error", {{"id", id}, {"error", os_error(errno)}});
      }
      break;
    }
    if (n == 0) break;
    if (emitter) {
      bridge::emit_native(*emitter, kPtyTopic, "data",
                          json::Value{{"ptyId", id},
                                      {"data", base64_encode(std::string_view(buf.data(), static_cast<std::size_t>(n)))}});
    }
  }
  if (emitter) bridge::emit_native(*emitter, kPtyTopic, "exit", json::Value{{"ptyId", id}});
  auto session = manager->find(id);
  manager->remove(id);
  ::close(reader);
  if (session) session->wait_and_reap();
}

}  // namespace korvane::workbench
