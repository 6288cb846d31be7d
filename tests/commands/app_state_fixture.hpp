// An AppState for the account and daemon commands: a real backend client and
// a real daemon over one configuration lock and one login-session holder, a
// temporary HOME, and a headless shell for the envelopes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/api_client.hpp"
#include "commands/commands.hpp"
#include "core/bridge.hpp"
#include "daemon/daemon.hpp"
#include "support/git_fixture.hpp"
#include "support/headless_loop.hpp"
#include "support/temp_dir.hpp"

namespace korvane::commands::testing {

class AppStateFixture {
 public:
  explicit AppStateFixture(AppConfig config = {}) {
    auto shared = std::make_shared<ConfigLock>(std::move(config));
    auto session = session::new_shared_session();
    auto api = ApiClient::create(shared, session);
    state = std::make_shared<AppState>(AppState{shared, api.value(), nullptr, session});
    // The daemon's runs wait in their scan until the test ends: without a
    // backend a run would fail and stop on its own.
    Daemon::Options options;
    options.executor = pool.get_executor();
    options.scan = []() -> boost::asio::awaitable<std::vector<agents::DetectedRuntime>> {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return std::vector<agents::DetectedRuntime>{};
    };
    state->daemon = Daemon::create(state->api, shared, session, loop.handle(), nullptr, std::move(options));
  }
  ~AppStateFixture() {
    if (state && state->daemon) Daemon::stop_and_wait(state->daemon);
  }

  // The bridge envelopes sent so far.
  std::vector<BridgeEnvelope> envelopes() {
    std::vector<BridgeEnvelope> out;
    for (auto& e : loop.shell()->record().emitted) {
      if (e.event == bridge::kEvent) out.push_back(BridgeEnvelope::from_text(e.text).value());
    }
    return out;
  }

  boost::asio::thread_pool pool{1};  // goes last: it ends the runs' pending waits
  korvane::testing::TempDir home;
  korvane::testing::ScopedEnv env{"HOME", home.path().string()};
  korvane::testing::HeadlessLoop loop;
  boost::asio::io_context ioc;
  std::shared_ptr<AppState> state;
};

}  // namespace korvane::commands::testing
