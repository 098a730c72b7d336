// A fair asynchronous mutex for coroutines: waiters are served strictly in arrival order, a waiter
// parks its coroutine (never a thread), and a wait may carry a time limit, which makes the same
// object a one-permit timed semaphore. The lock is a move-only lease; dropping it hands the mutex
// to the next waiter. Safe to use from coroutines on any number of threads.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
  // A waiter is woken by a signal that keeps until it is read: a grant that comes before the
  // waiter starts to wait (another thread may release at any moment after the waiter joined the
  // line) is not lost, as a cancel of a wait not yet begun would be.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : signal(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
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
      (void)next->signal.try_send(boost::system::error_code{});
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
    if (!limit) {
      for (;;) {
        (void)co_await waiter->signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::lock_guard lock(core_->mutex);
        if (waiter->granted) co_return Lease(core_);
      }
    }
    // The grant races the limit; the timer is this coroutine's own.
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *limit);
    auto receiving = waiter->signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto expiring = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await (std::move(receiving) || std::move(expiring));
    std::lock_guard lock(core_->mutex);
    // A grant that came as the limit passed still holds: the mutex is this waiter's.
    if (waiter->granted) co_return Lease(core_);
    std::erase(core_->queue, waiter);
    co_return std::nullopt;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace sivo
