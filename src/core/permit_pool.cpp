// The counting permit pool with first-come order and predicate-bounded waits.
#include "core/permit_pool.h"

#include <algorithm>

namespace sivo {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
  }
  return *this;
}

void Permit::release() {
  if (auto pool = std::exchange(pool_, nullptr)) pool->give_back();
}

std::shared_ptr<PermitPool> PermitPool::create(size_t size) {
  return std::shared_ptr<PermitPool>(new PermitPool(size == 0 ? 1 : size));
}

std::optional<Permit> PermitPool::acquire(const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  for (;;) {
    if (ticket == serving_ && available_ > 0) {
      --available_;
      ++serving_;
      cv_.notify_all();
      return Permit(shared_from_this());
    }
    if (give_up && give_up()) {
      // Leaving the queue: later tickets must not wait behind this one.
      if (ticket == serving_) {
        ++serving_;
      } else {
        // Not at the head yet: mark it served when its turn comes by skipping it now. Tickets are
        // handed out in order, so moving the head past an abandoned ticket happens at the head.
        abandoned_.push_back(ticket);
      }
      skip_abandoned();
      cv_.notify_all();
      return std::nullopt;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(give_up ? 5 : 1000));
    skip_abandoned();
  }
}

std::optional<Permit> PermitPool::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || serving_ != next_ticket_) return std::nullopt;
  --available_;
  ++next_ticket_;
  ++serving_;
  return Permit(shared_from_this());
}

size_t PermitPool::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void PermitPool::skip_abandoned() {
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

void PermitPool::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++available_;
  }
  cv_.notify_all();
}

}  // namespace sivo
