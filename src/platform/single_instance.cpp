#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fsutil.hpp"
#include "base/logging.hpp"

namespace korvane::platform {

namespace {

constexpr std::string_view kSingleInstanceLog = "korvane_lib::single_instance";
constexpr int kIoTimeoutMs = 2000;

// GCC 12 at -O3 misreports the inlined copy of the context text (a false
// -Wstringop-overread in std::string's short-string path).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
[[gnu::noinline]] Error errno_error(int err, std::string context) {
  return Error::from_errno(err).context(std::move(context));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) return failf("socket path too long: {}", s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events`; false on timeout or error.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, timeout_ms);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until end of stream; none when the peer sends more than `cap` bytes
// or stalls.
std::optional<std::string> read_capped(int fd, std::size_t cap) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, kIoTimeoutMs)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) return std::nullopt;
  }
}

// The folder must be ours and private: created 0700, or an existing real
// folder of this user (its mode is tightened to 0700).
Result<void> private_folder(const std::filesystem::path& dir) {
  KV_TRY(fsutil::create_dirs(dir, 0700));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error(errno, "checking " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return failf("{} is not a folder", dir.string());
  if (st.st_uid != ::getuid()) return failf("{} belongs to another user", dir.string());
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errno_error(errno, "securing " + dir.string()));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> default_instance_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / "korvane" / "instance.sock";
  auto data = default_data_folder();
  if (!data) return fail("no runtime folder (XDG_RUNTIME_DIR) and no HOME");
  return *data / "run" / "instance.sock";
}

Result<std::filesystem::path> default_data_folder() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail("no HOME for the data folder");
  return std::filesystem::path(home) / ".korvane";
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

LaunchMessage current_launch() {
  LaunchMessage m;
  if (auto text = fsutil::read_file("/proc/self/cmdline")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      m.argv.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) m.cwd = cwd.string();
  return m;
}

Result<bool> forward_launch(const std::filesystem::path& socket, const LaunchMessage& message) {
  auto addr = socket_address(socket);
  if (!addr) return fail(std::move(addr).error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error(errno, "creating socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return fail(errno_error(errno, "connecting to " + socket.string()));
  }
  auto text = json::to_text(message);
  if (text.size() > kMaxLaunchMessage) return fail("launch message too large");
  if (!write_all(fd, text)) return fail("sending the launch to the running instance");
  ::shutdown(fd, SHUT_WR);
  auto ack = read_capped(fd, 16);
  if (!ack || *ack != "ok") return fail("the running instance did not take the launch");
  return true;
}

// Binds and listens at `socket` (the caller holds the claim lock and knows
// that nobody listens there) and starts the listener's thread.
Result<std::unique_ptr<InstanceServer>> listen_at(const std::filesystem::path& socket,
                                                  InstanceServer::Handler handler) {
  auto addr = socket_address(socket);
  if (!addr) return fail(std::move(addr).error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error(errno, "creating socket"));
  // Nobody answers there: a file left by an instance that ended.
  ::unlink(socket.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errno_error(e, "binding " + socket.string()));
  }
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(socket.c_str());
    return fail(errno_error(e, "listening on " + socket.string()));
  }
  std::unique_ptr<InstanceServer> server(new InstanceServer());
  server->path_ = socket;
  server->listen_fd_ = fd;
  server->handler_ = std::move(handler);
  if (::pipe2(server->stop_pipe_, O_CLOEXEC) != 0) {
    return fail(errno_error(errno, "creating the stop pipe"));
  }
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

namespace {

using Clock = std::chrono::steady_clock;

// Opens `path` (created 0600) and takes its exclusive lock, trying until
// `deadline`. None when another process still holds it then.
Result<std::optional<FileLock>> lock_file(const std::filesystem::path& path, Clock::time_point deadline) {
  FileLock file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.held()) return fail(errno_error(errno, "opening " + path.string()));
  // The holder keeps it for a moment: look again soon, then less often.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(file));
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(errno_error(errno, "locking " + path.string()));
    if (Clock::now() >= deadline) return std::optional<FileLock>();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

// The owner writes its socket's path into its lock file in place (a rename
// would leave the lock on a file nobody opens any more).
void record_socket(const FileLock& lock, const std::filesystem::path& socket) {
  const std::string& text = socket.native();
  if (::ftruncate(lock.fd(), 0) != 0) return;
  (void)!::pwrite(lock.fd(), text.data(), text.size(), 0);
}

// The socket the owner of a data folder recorded; none while it has not
// (yet) recorded one.
std::optional<std::filesystem::path> recorded_socket(const std::filesystem::path& lock_path) {
  auto text = fsutil::read_file(lock_path);
  if (!text || text->empty() || text->front() != '/' || text->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*text);
}

constexpr std::string_view kFolderLockName = "instance.lock";

// One try at the claim. None: the data folder's owner could not be reached
// this time (`why` says how).
Result<std::optional<InstanceClaim>> try_claim(const std::filesystem::path& socket,
                                               const std::filesystem::path& data_folder, const LaunchMessage& self,
                                               InstanceServer::Handler& handler, std::string& why) {
  // 1. Under the lock beside the socket: whoever answers there takes the launch.
  std::optional<FileLock> claim;
  std::string socket_trouble;
  if (socket.empty()) {
    socket_trouble = "no folder for the instance socket";
  } else if (auto folder = private_folder(socket.parent_path()); !folder) {
    socket_trouble = folder.error().chain();
  } else {
    std::filesystem::path claim_path = socket;
    claim_path += ".lock";
    auto taken = lock_file(claim_path, Clock::now() + kReachOwnerLimit);
    if (!taken) socket_trouble = taken.error().chain();
    else if (!*taken) socket_trouble = "another launch holds " + claim_path.string();
    else claim = std::move(*taken);
  }
  if (claim) {
    auto sent = forward_launch(socket, self);
    if (sent && *sent) return std::optional<InstanceClaim>(InstanceClaim{InstanceClaim::Role::forwarded, {}, {}, {}});
    // Something listens there but does not answer: its socket is not ours to take.
    if (!sent) socket_trouble = sent.error().chain();
  }

  // 2. The data folder's lock decides who is the instance.
  KV_TRY(fsutil::create_dirs(data_folder, fsutil::kPrivateDir));
  const std::filesystem::path folder_lock_path = data_folder / std::string(kFolderLockName);
  auto owned = lock_file(folder_lock_path, Clock::now());
  if (!owned) return fail(std::move(owned).error());
  if (*owned) {
    InstanceClaim out{InstanceClaim::Role::owner, std::move(**owned), {}, {}};
    if (socket_trouble.empty()) {
      auto server = listen_at(socket, std::move(handler));
      if (server) {
        out.server = std::move(*server);
        record_socket(out.folder_lock, socket);
      } else {
        out.why = server.error().chain();
      }
    } else {
      out.why = socket_trouble;
    }
    if (!out.server) (void)::ftruncate(out.folder_lock.fd(), 0);
    return std::optional<InstanceClaim>(std::move(out));
  }
  claim.reset();

  // 3. Another process owns the data folder: hand the launch to the socket
  // it listens on, which may not be this launch's.
  auto theirs = recorded_socket(folder_lock_path);
  if (!theirs) {
    why = "it has not said where it listens";
    return std::optional<InstanceClaim>();
  }
  auto sent = forward_launch(*theirs, self);
  if (sent && *sent) return std::optional<InstanceClaim>(InstanceClaim{InstanceClaim::Role::forwarded, {}, {}, {}});
  why = sent ? "nothing answers at " + theirs->string() : sent.error().chain();
  return std::optional<InstanceClaim>();
}

}  // namespace

Result<InstanceClaim> claim_instance(const std::filesystem::path& socket, const std::filesystem::path& data_folder,
                                     const LaunchMessage& self, InstanceServer::Handler handler,
                                     std::chrono::milliseconds reach_limit) {
  const auto deadline = Clock::now() + reach_limit;
  std::string why;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    auto claimed = try_claim(socket, data_folder, self, handler, why);
    if (!claimed) return fail(std::move(claimed).error());
    if (*claimed) return std::move(**claimed);
    // The owner may be between taking the folder and listening, or may have
    // just ended: try again until the limit.
    if (Clock::now() >= deadline) {
      return InstanceClaim{InstanceClaim::Role::refused, {}, {},
                           fmt::format("another instance runs on {} and cannot be reached: {}", data_folder.string(),
                                       why)};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

std::variant<int, InstanceClaim> start_single_instance(const Result<std::filesystem::path>& socket,
                                                       const Result<std::filesystem::path>& data_folder,
                                                       const LaunchMessage& self, InstanceServer::Handler handler) {
  Result<InstanceClaim> claimed = fail("no data folder");
  if (!data_folder) {
    claimed = fail(data_folder.error());
  } else if (!socket) {
    // Without a socket the data folder's lock still keeps this the only instance.
    claimed = claim_instance(std::filesystem::path(), *data_folder, self, std::move(handler));
  } else {
    claimed = claim_instance(*socket, *data_folder, self, std::move(handler));
  }
  if (!claimed) {
    logging::warn(kSingleInstanceLog, "single-instance: unavailable; running on its own",
                  {{"error", claimed.error().chain()}});
    return InstanceClaim{};
  }
  switch (claimed->role) {
    case InstanceClaim::Role::forwarded:
      logging::info(kSingleInstanceLog, "single-instance: handed the launch to the running instance");
      return 0;
    case InstanceClaim::Role::refused:
      logging::error(kSingleInstanceLog, "single-instance: another instance runs and cannot be reached; exiting",
                     {{"error", claimed->why}});
      std::fprintf(stderr, "%s; exiting\n", claimed->why.c_str());
      return 1;
    case InstanceClaim::Role::owner:
      if (!claimed->server) {
        logging::warn(kSingleInstanceLog, "single-instance: not listening for later launches",
                      {{"error", claimed->why}});
      }
      break;
  }
  return std::move(*claimed);
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents != 0) || stopped_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      logging::warn(kSingleInstanceLog, "single-instance: refused a launch from another user",
                    {{"uid", static_cast<std::int64_t>(cred.uid)}});
      ::close(conn);
      continue;
    }
    auto text = read_capped(conn, kMaxLaunchMessage);
    if (!text) {
      logging::warn(kSingleInstanceLog, "single-instance: dropped an oversized or stalled launch message");
      ::close(conn);
      continue;
    }
    auto message = json::from_text<LaunchMessage>(*text);
    if (!message) {
      logging::warn(kSingleInstanceLog, "single-instance: dropped an unreadable launch message",
                    {{"error", message.error().chain()}});
      ::close(conn);
      continue;
    }
    write_all(conn, "ok");
    ::close(conn);
    if (handler_) handler_(std::move(*message));
  }
}

void InstanceServer::stop() {
  if (stopped_.exchange(true)) return;
  if (stop_pipe_[1] >= 0) {
    char c = 1;
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(path_.c_str());
  for (int& fd : stop_pipe_)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

InstanceServer::~InstanceServer() { stop(); }

}  // namespace korvane::platform
