#include "core/startup_state.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace korvane::startup {

boost::asio::thread_pool& tasks() {
  // Never destroyed: a task still running at exit must not hold the process.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

void spawn(std::function<void()> f) { boost::asio::post(tasks(), std::move(f)); }

}  // namespace korvane::startup
