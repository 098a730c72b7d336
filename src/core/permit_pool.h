// PermitPool: a counting limit on work in flight (the outbound provider limit is one). A permit
// is held by a Permit object and given back when it is destroyed; waiters are served in arrival
// order. A wait can be bounded by a predicate on the caller's clock (checked every few
// milliseconds), so a deadline on an injected clock works the same as a real one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sivo {

class PermitPool;

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  bool held() const { return pool_ != nullptr; }
  void release();

 private:
  friend class PermitPool;
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<PermitPool> pool_;
};

class PermitPool : public std::enable_shared_from_this<PermitPool> {
 public:
  static std::shared_ptr<PermitPool> create(size_t size);

  // Waits for a permit. `give_up` is asked every few milliseconds while waiting; when it returns
  // true the wait ends without a permit.
  std::optional<Permit> acquire(const std::function<bool()>& give_up = {});
  // A permit when one is free now.
  std::optional<Permit> try_acquire();

  size_t size() const { return size_; }
  size_t available() const;

 private:
  explicit PermitPool(size_t size) : size_(size), available_(size) {}
  friend class Permit;
  void give_back();
  // Moves the head of the queue past tickets whose waiters gave up. Called with mutex_ held.
  void skip_abandoned();

  const size_t size_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t available_;
  uint64_t next_ticket_ = 0;  // arrival order of waiters
  uint64_t serving_ = 0;      // the ticket whose turn it is
  std::vector<uint64_t> abandoned_;
};

}  // namespace sivo
