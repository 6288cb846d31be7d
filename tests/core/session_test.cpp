// The login-session holder: empty at start, one value shared by every holder
// of it, a new token replacing the whole login.
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace korvane {
namespace {

namespace asio = boost::asio;

TEST(LoginSession, StartsSignedOutAndIsSharedByItsHolders) {
  asio::io_context io;
  auto holder = session::new_shared_session();
  auto other = holder;  // e.g. the daemon's reference
  {
    auto r = holder->try_read();
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, session::SessionInfo{});
    EXPECT_FALSE((*r)->token);
  }
  auto run = [&](auto fn) {
    auto f = asio::co_spawn(io, fn, asio::use_future);
    io.restart();
    io.run();
    f.get();
  };
  run([&]() -> asio::awaitable<void> {
    auto w = co_await holder->write();
    w->set_token("t1", "ws1", "tid1", 1700000000);
  });
  run([&]() -> asio::awaitable<void> {
    // A new token alone is a new login: the other fields go with the old one.
    auto w = co_await other->write();
    w->set_token("t2");
  });
  std::optional<std::string> token;
  run([&]() -> asio::awaitable<void> {
    auto r = co_await holder->read();
    token = r->token;  // copy, then release before any slow work
    EXPECT_FALSE(r->workspace_id);
    EXPECT_FALSE(r->token_id);
    EXPECT_FALSE(r->expires_at);
  });
  EXPECT_EQ(token, "t2");
  run([&]() -> asio::awaitable<void> { (co_await holder->write())->clear(); });
  EXPECT_EQ(**holder->try_read(), session::SessionInfo{});
  // The holder is used again by the next sign-in.
  run([&]() -> asio::awaitable<void> { (co_await other->write())->set_token("t3", "ws3"); });
  auto r = holder->try_read();
  EXPECT_EQ((*r)->token, "t3");
  EXPECT_EQ((*r)->workspace_id, "ws3");
  EXPECT_FALSE((*r)->token_id);
}

}  // namespace
}  // namespace korvane
