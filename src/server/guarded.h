// Guarded<T>: a value behind a reader-writer lock that is only ever held for the duration of one
// synchronous callback. A callback cannot suspend, so no lock is held across a `co_await`;
// request handlers and plain threads use the same calls.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace sivo::server {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(const T&) under the shared lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // Runs f(T&) under the exclusive lock and returns its result.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy of the value.
  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace sivo::server
