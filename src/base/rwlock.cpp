#include "base/rwlock.hpp"

#include <vector>


namespace korvane::rwlock_detail {

void Ticket::release() {
  if (core_) std::exchange(core_, nullptr)->release(exclusive_);
}

void Core::complete(Handler handler, Ticket ticket) { std::move(handler)(std::move(ticket)); }

void Core::acquire(bool exclusive, Handler handler) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || !can_grant(exclusive)) {
      queue_.push_back(Waiter{exclusive, std::move(handler)});
      return;
    }
    if (exclusive) writer_ = true;
    else ++readers_;
  }
  complete(std::move(handler), Ticket(this, exclusive));
}

std::optional<Ticket> Core::try_acquire(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !can_grant(exclusive)) return std::nullopt;
  if (exclusive) writer_ = true;
  else ++readers_;
  return Ticket(this, exclusive);
}

void Core::release(bool exclusive) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) writer_ = false;
    else --readers_;
    // Grant in arrival order: one writer, or a run of readers up to the next writer.
    while (!queue_.empty() && can_grant(queue_.front().exclusive)) {
      if (queue_.front().exclusive) writer_ = true;
      else ++readers_;
      granted.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (writer_) break;
    }
  }
  for (auto& w : granted) complete(std::move(w.handler), Ticket(this, w.exclusive));
}

std::size_t Core::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool Core::writer() const {
  std::lock_guard lock(mutex_);
  return writer_;
}

std::size_t Core::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace korvane::rwlock_detail
