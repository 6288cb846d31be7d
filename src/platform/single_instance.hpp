// One running instance per data folder: the first process holds a lock in
// `~/.korvane` for its whole life and listens on a Unix socket in the user's
// runtime folder; a later launch connects, sends its argument list and
// working folder, and exits. The claim (connect, remove a stale socket, bind,
// listen) runs under a lock beside the socket, so two launches at the same
// instant never both bind. A launch whose socket path differs from the
// owner's (started with and without XDG_RUNTIME_DIR) finds the owner's socket
// in the data folder's lock file. The listener accepts only peers of the
// same user (SO_PEERCRED) and messages up to a fixed size. No GTK here: both
// shells use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace korvane::platform {

// What a second launch hands over.
struct LaunchMessage {
  std::vector<std::string> argv;
  std::string cwd;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("argv", s.argv);
    f("cwd", s.cwd);
  }
  bool operator==(const LaunchMessage&) const = default;
};

inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;

// `$XDG_RUNTIME_DIR/korvane/instance.sock`; without that variable,
// `~/.korvane/run/instance.sock`.
Result<std::filesystem::path> default_instance_socket();
// `~/.korvane`: the folder one instance owns.
Result<std::filesystem::path> default_data_folder();

// An exclusive flock held on a file for as long as this lives.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// This process's argument list (from /proc/self/cmdline) and working folder.
LaunchMessage current_launch();

// The listening side. The handler runs on the listener's own thread, once per
// accepted message; post to the main thread from there.
class InstanceServer {
 public:
  using Handler = std::function<void(LaunchMessage)>;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Stops listening and removes the socket file.
  void stop();

 private:
  friend struct InstanceClaim;
  friend Result<std::unique_ptr<InstanceServer>> listen_at(const std::filesystem::path&, Handler);
  InstanceServer() = default;
  void serve();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

struct InstanceClaim {
  enum class Role {
    owner,      // this process is the instance: hold the claim for its life
    forwarded,  // another instance took `self`: this process exits
    refused,    // another instance owns the data folder and cannot be reached: exit
  };
  Role role = Role::owner;
  // The owner's lock on the data folder (`instance.lock`).
  FileLock folder_lock;
  // The owner's listener; none when its socket could not be set up (`why`).
  std::unique_ptr<InstanceServer> server;
  // refused: why the launch could not be handed over; owner without a
  // server: why it does not listen.
  std::string why;
};

// How long a launch keeps trying to reach an instance that holds the data
// folder (it may be between taking the folder and listening).
inline constexpr std::chrono::milliseconds kReachOwnerLimit{5000};

// Forwards `self` to the running instance at `socket`, or, when none answers
// there, takes `data_folder`'s lock: the launch that gets it becomes the
// instance (creates the socket's folder 0700, owned by this user, removes a
// stale socket, binds 0600, listens and records the socket in the lock file);
// one that does not forwards to the socket the owner recorded, or is refused
// when the owner cannot be reached within `reach_limit`. Fails only when the
// data folder's lock cannot be made at all.
Result<InstanceClaim> claim_instance(const std::filesystem::path& socket, const std::filesystem::path& data_folder,
                                     const LaunchMessage& self, InstanceServer::Handler handler,
                                     std::chrono::milliseconds reach_limit = kReachOwnerLimit);

// What a shell does at its start with the single-instance plugin: claims
// with the given paths and logs the outcome. Returns the exit code when this
// process is not the instance (0: handed over; 1: refused, also printed on
// standard error); otherwise the claim to keep while the shell runs.
std::variant<int, InstanceClaim> start_single_instance(const Result<std::filesystem::path>& socket,
                                                       const Result<std::filesystem::path>& data_folder,
                                                       const LaunchMessage& self, InstanceServer::Handler handler);

// Sends one message to the instance listening at `socket` (false when none
// listens there).
Result<bool> forward_launch(const std::filesystem::path& socket, const LaunchMessage& message);

}  // namespace korvane::platform
