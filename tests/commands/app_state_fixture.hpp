// An AppState for the account and daemon commands: a real backend client and
// a real daemon over one configuration lock and one login-session holder, a
// temporary HOME, and a headless shell for the envelopes.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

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
    state->daemon = Daemon::create(state->api, shared, session, loop.handle(), nullptr);
  }
  ~AppStateFixture() {
    if (state && state->daemon) Daemon::stop(state->daemon);
  }

  // The bridge envelopes sent so far.
  std::vector<BridgeEnvelope> envelopes() {
    std::vector<BridgeEnvelope> out;
    for (auto& e : loop.shell()->record().emitted) {
      if (e.event == bridge::kEvent) out.push_back(BridgeEnvelope::from_text(e.text).value());
    }
    return out;
  }

  korvane::testing::TempDir home;
  korvane::testing::ScopedEnv env{"HOME", home.path().string()};
  korvane::testing::HeadlessLoop loop;
  boost::asio::io_context ioc;
  std::shared_ptr<AppState> state;
};

}  // namespace korvane::commands::testing
