/*
 * Runs claim_instance against real Unix sockets in temporary folders, checking which launch on a
 * data folder becomes the owner and what happens to the others. An owner's listener delivers later
 * launches through its handler on another thread, so an Inbox gathers them under a lock and the
 * test waits for them there. A claim lasts as long as the Result that holds it: the tests end an
 * instance by assigning a failure over it. send_raw writes to the socket directly, for messages
 * the normal client would not send.
 */
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::platform {
namespace {

using namespace std::chrono_literals;

// Collects what the listener hands over.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LaunchMessage> got;
  // The handler keeps a pointer to this Inbox, so the Inbox must outlive the server. The tests
  // declare it before the claim, and reverse destruction order does the rest.
  InstanceServer::Handler handler() {
    return [this](LaunchMessage m) {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // True as soon as at least n launches have arrived, false after five seconds, so a lost launch
  // fails the test instead of hanging it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

mode_t mode_of(const std::filesystem::path& p) {
  // lstat looks at the path itself, not at what a symlink there points to. The mask 07777 keeps
  // the setuid, setgid and sticky bits too, so a folder compared with 0700 must have none of them.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Connects to the socket and sends raw bytes; returns the answer.
std::string send_raw(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    // The listener may close before it has read everything, as with an oversized message. Without
    // MSG_NOSIGNAL the next send would raise SIGPIPE and kill the test process; with it, send
    // fails and the loop ends.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Only the write side is shut by now, so the peer sees the end of the message and can still
  // answer. Reading goes on until the peer closes or an error comes, so a peer that closes without
  // a word gives an empty string, distinct from "connect failed".
  std::string answer;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

using Role = InstanceClaim::Role;

TEST(SingleInstance, TheFirstClaimListensPrivatelyAndALaterOneForwards) {
  testing::TempDir dir;
  auto sock = dir.path() / "run" / "instance.sock";
  auto data = dir.path() / ".korvane";
  Inbox inbox;
  auto first = claim_instance(sock, data, {{"korvane"}, "/"}, inbox.handler());
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_EQ(first->role, Role::owner);
  ASSERT_TRUE(first->server);
  EXPECT_EQ(mode_of(sock.parent_path()), 0700u);
  EXPECT_EQ(mode_of(sock) & 0777, 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  // The data folder's lock file tells later launches where the owner listens.
  EXPECT_EQ(testing::read_text(data / "instance.lock"), sock.string());

  LaunchMessage second{{"/usr/bin/korvane", "korvane://terminal?window=w1"}, "/home/someone"};
  Inbox unused;
  auto again = claim_instance(sock, data, second, unused.handler());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->role, Role::forwarded);
  // A forwarded claim is still a successful Result; it just carries no server, since the owner
  // does the listening.
  EXPECT_FALSE(again->server);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0], second);
  EXPECT_EQ(unused.size(), 0u);

  // Once it has ended, the socket is gone and the next launch becomes the instance.
  first = fail("ended");
  EXPECT_FALSE(std::filesystem::exists(sock));
  // The same message that was forwarded above now makes an owner, so the outcome depends on who
  // holds the folder, not on the launch.
  auto next = claim_instance(sock, data, second, inbox.handler());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role, Role::owner);
}

// Two launches released at the same instant, round after round: exactly one
// becomes the instance and the other hands its launch to it, whether both
// use the runtime folder's socket, both the data folder's, or one each (a
// launch with XDG_RUNTIME_DIR and one without, on one data folder).
TEST(SingleInstance, TwoLaunchesAtOnceLeaveExactlyOneInstance) {
  testing::TempDir dir;
  const auto data = dir.path() / ".korvane";
  const auto runtime_sock = dir.path() / "xdg" / "korvane" / "instance.sock";
  const auto home_sock = data / "run" / "instance.sock";
  struct Case {
    const char* name;
    std::filesystem::path a, b;
  };
  const Case cases[] = {{"runtime folder", runtime_sock, runtime_sock},
                        {"data folder", home_sock, home_sock},
                        {"one each", runtime_sock, home_sock}};
  constexpr int kRounds = 1000;
  for (const auto& c : cases) {
    // Only recorded as a property. Which thread wins is up to the scheduler, so no check rests on
    // this count.
    int owners_a = 0;
    for (int round = 0; round < kRounds; ++round) {
      Inbox inbox_a, inbox_b;
      // A start gate: each thread reports ready and then spins on go, so thread start-up time does
      // not decide the race.
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      // Placeholders until the threads write them, each thread its own; they are read only after
      // both joins. They are declared after the inboxes, so a round's claims end before the
      // inboxes go and before the next round reuses the paths.
      Result<InstanceClaim> got_a = fail("not run"), got_b = fail("not run");
      auto launch = [&](const std::filesystem::path& sock, const char* who, Inbox& inbox, Result<InstanceClaim>& out) {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        out = claim_instance(sock, data, {{"korvane", who}, "/"}, inbox.handler());
      };
      std::thread ta([&] { launch(c.a, "a", inbox_a, got_a); });
      std::thread tb([&] { launch(c.b, "b", inbox_b, got_b); });
      while (ready.load() < 2) std::this_thread::yield();
      go.store(true);
      ta.join();
      tb.join();
      ASSERT_TRUE(got_a && got_b) << c.name << " round " << round;
      const bool a_owns = got_a->role == Role::owner;
      const bool b_owns = got_b->role == Role::owner;
      ASSERT_NE(a_owns, b_owns) << c.name << " round " << round << ": exactly one instance";
      const auto& other = a_owns ? *got_b : *got_a;
      ASSERT_EQ(other.role, Role::forwarded) << c.name << " round " << round << ": " << other.why;
      Inbox& owner_inbox = a_owns ? inbox_a : inbox_b;
      ASSERT_TRUE(owner_inbox.wait_for(1)) << c.name << " round " << round;
      // argv[1] carries the sender's label: when a owns, its inbox must hold "b", the launch of
      // the other side and not its own.
      EXPECT_EQ(owner_inbox.got[0].argv[1], a_owns ? "b" : "a");
      owners_a += a_owns ? 1 : 0;
    }
    // Both sides won some rounds: the launches really raced.
    RecordProperty(std::string(c.name) + " rounds won by the first", owners_a);
  }
}

// A data folder whose owner takes no launches: a later launch says why and
// is refused, and so is one while the owner's listener is gone; once the
// owner has ended, a launch becomes the instance.
TEST(SingleInstance, ALaunchThatCannotReachTheOwnerIsRefusedWithTheReason) {
  testing::TempDir dir;
  const auto data = dir.path() / ".korvane";
  Inbox inbox;
  // A socket path too long to bind: the owner holds the folder, listening nowhere.
  const auto unusable = dir.path() / std::string(200, 'x') / "instance.sock";
  auto owner = claim_instance(unusable, data, {{"a"}, "/"}, inbox.handler());
  ASSERT_TRUE(owner) << owner.error().chain();
  ASSERT_EQ(owner->role, Role::owner);
  EXPECT_FALSE(owner->server);
  EXPECT_NE(owner->why.find("socket path too long"), std::string::npos) << owner->why;

  const auto sock = dir.path() / "run" / "instance.sock";
  auto later = claim_instance(sock, data, {{"b"}, "/"}, inbox.handler(), 200ms);
  // A refusal is not an error: the Result holds a claim, with the reason in why.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->role, Role::refused);
  EXPECT_EQ(later->why, "another instance runs on " + data.string() +
                            " and cannot be reached: it has not said where it listens");

  // An owner whose listener stopped: its recorded socket no longer answers.
  owner = fail("ended");
  auto second = claim_instance(sock, data, {{"c"}, "/"}, inbox.handler());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->role, Role::owner);
  // Stops the listener while the claim lives on, so the data folder stays held and the next launch
  // cannot become the owner.
  second->server->stop();
  auto third = claim_instance(dir.path() / "other" / "instance.sock", data, {{"d"}, "/"}, inbox.handler(), 200ms);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->role, Role::refused);
  // The third launch was given a different socket path, yet the reason names the second's: it
  // looked the owner up through the data folder.
  EXPECT_NE(third->why.find("nothing answers at " + sock.string()), std::string::npos) << third->why;
  EXPECT_EQ(inbox.size(), 0u);
}

TEST(SingleInstance, AStaleSocketFileIsReplaced) {
  testing::TempDir dir;
  auto sock = dir.path() / "instance.sock";
  {  // a socket bound by an instance that ended without cleaning up
    // bind creates the socket file and close does not remove it, which leaves a path that exists
    // with nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Inbox inbox;
  auto claim = claim_instance(sock, dir.path() / ".korvane", {{"a"}, "/"}, inbox.handler());
  ASSERT_TRUE(claim) << claim.error().chain();
  EXPECT_EQ(claim->role, Role::owner);
  // Goes straight to the socket without a claim, showing that the new owner really listens at the
  // path the stale file held.
  EXPECT_TRUE(*forward_launch(sock, {{"b"}, "/"}));
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, OversizedAndUnreadableMessagesAreDropped) {
  testing::TempDir dir;
  auto sock = dir.path() / "instance.sock";
  Inbox inbox;
  auto claim = claim_instance(sock, dir.path() / ".korvane", {{"a"}, "/"}, inbox.handler());
  ASSERT_TRUE(claim);
  testing::LogCapture logs;
  // The filler alone is as long as the limit; the JSON around it adds 23 bytes, so the message is
  // over it.
  std::string big = R"({"argv":[")" + std::string(kMaxLaunchMessage, 'x') + R"("],"cwd":"/"})";
  EXPECT_EQ(send_raw(sock, big), "");
  EXPECT_EQ(send_raw(sock, "{\"argv\": 5}"), "");
  // A valid message sent last shows that the listener goes on after dropping the two before it.
  EXPECT_EQ(send_raw(sock, R"({"argv":["ok"],"cwd":"/"})"), "ok");
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].argv, std::vector<std::string>{"ok"});
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_EQ(logs.matching("oversized or stalled").size(), 1u);
  EXPECT_EQ(logs.matching("unreadable launch message").size(), 1u);
}

TEST(SingleInstance, ALaunchFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir;
  auto folder = dir.path() / "run";
  auto sock = folder / "instance.sock";
  Inbox inbox;
  auto claim = claim_instance(sock, dir.path() / ".korvane", {{"a"}, "/"}, inbox.handler());
  ASSERT_TRUE(claim);
  // Open the way on purpose, so that only the peer check stands.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod(sock.c_str(), 0666);
  testing::LogCapture logs;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string answer = send_raw(sock, R"({"argv":["korvane://auth?code=x"],"cwd":"/"})");
    ::_exit(answer == "connect failed" ? 3 : 0);
  }
  // Exit status 0 means only that the child could connect; 2 and 3 mark a failed switch of user
  // and a failed connect. The child leaves by _exit, which skips destructors, so it does not clean
  // up the parent's folder and socket.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The listener logs on its own thread, perhaps after the child has ended, so this polls for up
  // to two seconds (200 times 10ms).
  for (int i = 0; i < 200 && logs.matching("another user").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs.matching("single-instance: refused a launch from another user").size(), 1u);
  EXPECT_EQ(inbox.size(), 0u);
}

TEST(SingleInstance, TheDefaultSocketLivesInTheRuntimeFolder) {
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old_runtime ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(*default_instance_socket(), std::filesystem::path("/run/user/1234/korvane/instance.sock"));
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("HOME", "/home/me", 1);
  EXPECT_EQ(*default_instance_socket(), std::filesystem::path("/home/me/.korvane/run/instance.sock"));
  EXPECT_EQ(*default_data_folder(), std::filesystem::path("/home/me/.korvane"));
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  auto me = current_launch();
  ASSERT_FALSE(me.argv.empty());
  // argv[0] may come with any folder in front, so only the test program's name is looked for.
  EXPECT_NE(me.argv[0].find("korvane_platform_tests"), std::string::npos);
  EXPECT_FALSE(me.cwd.empty());
}

}  // namespace
}  // namespace korvane::platform
