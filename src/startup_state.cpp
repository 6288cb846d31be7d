#include "startup_state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config.hpp"
#include "fsutil.hpp"

namespace korvane::startup {

SessionHolder new_shared_session() { return std::make_shared<SharedLock<LoginSession>>(); }

Result<Settings> load_settings() {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  auto path = *dir / "config.json";
  auto text = fsutil::read_file_if_exists(path);
  if (!text) return fail(std::move(text).error().context("reading config file"));
  if (!*text) return Settings{};
  auto parsed = json::from_text<Settings>(**text);
  if (!parsed) return fail(std::move(parsed).error().context("parsing config file"));
  return *parsed;
}

boost::asio::thread_pool& tasks() {
  // Never destroyed: a task still running at exit must not hold the process.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

void spawn(std::function<void()> f) { boost::asio::post(tasks(), std::move(f)); }

}  // namespace korvane::startup
