// One running instance per user: the first process listens on a Unix socket
// in the user's runtime folder; a later launch connects, sends its argument
// list and working folder, and exits. The listener accepts only peers of the
// same user (SO_PEERCRED) and messages up to a fixed size. No GTK here: both
// shells use it.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
  friend Result<struct InstanceClaim> claim_instance(const std::filesystem::path&, const LaunchMessage&,
                                                     Handler);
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
  // True: another instance runs and took `self`; this process should exit.
  bool forwarded = false;
  // Set when this process became the running instance.
  std::unique_ptr<InstanceServer> server;
};

// Forwards `self` to the running instance at `socket`, or, when none answers,
// becomes it: creates the folder (0700, owned by this user), removes a stale
// socket, binds (0600) and listens.
Result<InstanceClaim> claim_instance(const std::filesystem::path& socket, const LaunchMessage& self,
                                     InstanceServer::Handler handler);

// Sends one message to the instance listening at `socket` (false when none
// listens there).
Result<bool> forward_launch(const std::filesystem::path& socket, const LaunchMessage& message);

}  // namespace korvane::platform
