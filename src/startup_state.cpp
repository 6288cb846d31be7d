#include "startup_state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config.hpp"
#include "fsutil.hpp"

namespace korvane::startup {

namespace {
// Out of line: GCC 12 at -O3 misreports the inlined string copy of a literal.
[[gnu::noinline]] Error with_step(Error e, const char* step) {
  e.context(std::string(step));
  return e;
}
}  // namespace

SessionHolder new_shared_session() { return std::make_shared<SharedLock<LoginSession>>(); }

Result<Settings> load_settings() {
  auto dir = AppConfig::config_dir();
  if (!dir) return fail(std::move(dir).error());
  auto path = *dir / "config.json";
  auto text = fsutil::read_file_if_exists(path);
  if (!text) return fail(with_step(std::move(text).error(), "reading config file"));
  if (!*text) return Settings{};
  auto parsed = json::from_text<Settings>(**text);
  if (!parsed) return fail(with_step(std::move(parsed).error(), "parsing config file"));
  return *parsed;
}

boost::asio::thread_pool& tasks() {
  // Never destroyed: a task still running at exit must not hold the process.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

void spawn(std::function<void()> f) { boost::asio::post(tasks(), std::move(f)); }

}  // namespace korvane::startup
