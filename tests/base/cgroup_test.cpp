#include "base/cgroup.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/eventually.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

using korvane::testing::eventually;

// A tree started in a cgroup stays in it however its members leave their
// parent (a new session, a double fork, an empty environment), and is
// ended as one.
TEST(Cgroup, ATreeStartedInACgroupStaysInItAndEndsAsOne) {
  if (!cgroup::root()) GTEST_SKIP() << "no cgroup v2 this process may make cgroups in";
  const std::string name = "test-" + std::to_string(::getpid());
  auto group = cgroup::make(name);
  ASSERT_TRUE(group);
  EXPECT_EQ(cgroup::find(name), group);
  for (const char* bad : {"", "..", "a/b"}) EXPECT_FALSE(cgroup::make(bad)) << bad;

  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c",
            "trap '' HUP TERM; "
            "setsid sh -c 'trap \"\" HUP TERM; exec sleep 600' & "
            "setsid sh -c 'sh -c \"trap \\\"\\\" TERM; exec sleep 600\" & exit 0' & "
            "env -i /usr/bin/setsid /bin/sh -c 'trap \"\" TERM; exec /usr/bin/sleep 600' & "
            "exec sleep 600"};
  c.out = process::Stdio::Null;
  c.err = process::Stdio::Null;
  c.cgroup = group;
  auto child = process::Child::spawn(c);
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_TRUE(eventually([&] { return cgroup::members(*group).size() == 4; })) << cgroup::members(*group).size();
  EXPECT_FALSE(cgroup::wait_empty(*group, 0ms));

  cgroup::signal_all(*group, SIGTERM);  // ignored by all
  EXPECT_FALSE(cgroup::wait_empty(*group, 100ms));
  cgroup::kill_all(*group);
  EXPECT_TRUE(cgroup::wait_empty(*group, 30s));
  EXPECT_TRUE(cgroup::members(*group).empty());
  EXPECT_EQ((*child)->wait_for(30s)->signal, SIGKILL);
  EXPECT_TRUE(cgroup::remove(*group));
  EXPECT_FALSE(cgroup::find(name));
}

// A cgroup an earlier run made while it sat in another cgroup (a desktop
// gives each launch its own) is found all the same, by its name alone.
TEST(Cgroup, ACgroupMadeFromAnotherCgroupIsFoundByItsName) {
  if (!cgroup::root()) GTEST_SKIP() << "no cgroup v2 this process may make cgroups in";
  const std::string name = "elsewhere-" + std::to_string(::getpid());
  const std::filesystem::path other = cgroup::root()->parent_path() / ("earlier-run-" + std::to_string(::getpid()));
  const std::filesystem::path group = other / cgroup::root()->filename() / name;
  std::error_code ec;
  std::filesystem::create_directories(group, ec);
  if (ec) GTEST_SKIP() << "no cgroup can be made beside this process's own: " << ec.message();
  EXPECT_FALSE(cgroup::find(name));
  EXPECT_EQ(cgroup::find_anywhere(name), group);
  EXPECT_FALSE(cgroup::find_anywhere(name + "-not-made"));
  EXPECT_TRUE(cgroup::remove(other));
  EXPECT_FALSE(cgroup::find_anywhere(name));
}

}  // namespace
}  // namespace korvane
