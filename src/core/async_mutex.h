// A fair asynchronous mutex for coroutines: waiters are served strictly in arrival order, a waiter
// parks its coroutine (never a thread), and a wait may carry a time limit, which makes the same
// object a one-permit timed semaphore. The lock is a move-only lease; dropping it hands the mutex
// to the next waiter. Safe to use from coroutines on any number of threads.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sivo {

class AsyncMutex {
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    bool granted = false;  // under Core::mutex
  };
  struct Core {
    std::mutex mutex;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> queue;

    // Passes the mutex to the first waiter, or marks it free.
    void release() {
      std::shared_ptr<Waiter> next;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          held = false;
          return;
        }
        next = std::move(queue.front());
        queue.pop_front();
        next->granted = true;  // `held` stays true: ownership moves to `next`
      }
      // The timer belongs to the waiter's executor; its cancel runs there.
      boost::asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    }
  };

 public:
  // Ownership of the mutex while it lives; moving it moves the ownership.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        reset();
        core_ = std::exchange(other.core_, nullptr);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    bool held() const { return core_ != nullptr; }
    void reset() {
      if (auto core = std::exchange(core_, nullptr)) core->release();
    }

   private:
    friend class AsyncMutex;
    explicit Lease(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex() : core_(std::make_shared<Core>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lease at once when the mutex is free and nobody waits; none otherwise.
  std::optional<Lease> try_lock() {
    std::lock_guard lock(core_->mutex);
    if (core_->held) return std::nullopt;
    core_->held = true;
    return Lease(core_);
  }

  // Waits in line for the mutex.
  boost::asio::awaitable<Lease> lock() {
    auto lease = co_await lock_within(std::nullopt);
    co_return std::move(*lease);
  }

  // Waits in line for at most `limit`; none when the limit passed first (the place in line is
  // given up).
  boost::asio::awaitable<std::optional<Lease>> lock_for(std::chrono::steady_clock::duration limit) {
    co_return co_await lock_within(limit);
  }

  bool locked() const {
    std::lock_guard lock(core_->mutex);
    return core_->held;
  }
  size_t waiting() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

 private:
  boost::asio::awaitable<std::optional<Lease>> lock_within(
      std::optional<std::chrono::steady_clock::duration> limit) {
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->held && core_->queue.empty()) {
        core_->held = true;
        co_return Lease(core_);
      }
      core_->queue.push_back(waiter);
    }
    if (limit)
      waiter->timer.expires_after(*limit);
    else
      waiter->timer.expires_at(boost::asio::steady_timer::time_point::max());
    for (;;) {
      auto [ec] = co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      std::lock_guard lock(core_->mutex);
      if (waiter->granted) co_return Lease(core_);
      // Not granted: a real expiry of the limit (a cancel comes only with a grant).
      if (!ec && limit) {
        std::erase(core_->queue, waiter);
        co_return std::nullopt;
      }
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace sivo
