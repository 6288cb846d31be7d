// Calls that overlap share one run: the first call of a key starts the work,
// the calls of that key that come before it ends wait for it and get the same
// value; a call after that starts a new run. For answers that are built the
// same way for everyone who asks (a listing asked for 200 times at once is
// built once).
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"

namespace korvane::async {

template <class Key, class Value>
class SharedRun {
 public:
  // `make()` gives an awaitable of Value; run only by the first call of a run.
  template <class Make>
  awaitable<Value> run(const Key& key, Make make) {
    std::shared_ptr<Flight> flight;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        first = true;
      }
      flight = slot;
    }
    if (!first) {
      // The token is the run's end: cancelled once its value is in place.
      co_await flight->done.cancelled();
      if (flight->error) std::rethrow_exception(flight->error);
      co_return flight->value;
    }
    try {
      flight->value = co_await make();
    } catch (...) {
      flight->error = std::current_exception();
    }
    {
      // Out of the map first: a call from now on starts a run of its own.
      std::lock_guard lock(mu_);
      flights_.erase(key);
    }
    flight->done.cancel();
    if (flight->error) std::rethrow_exception(flight->error);
    co_return flight->value;
  }

 private:
  struct Flight {
    CancellationToken done;
    Value value{};
    std::exception_ptr error;
  };
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Flight>> flights_;
};

}  // namespace korvane::async
