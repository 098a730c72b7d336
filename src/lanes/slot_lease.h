// The lease that serialises all KV work (save, restore, erase) on one (port, slot) of a lane, and
// the identity of the engine on a port ("model path@n_ctx"): a lease notices when the engine
// changed since the slot's last use and then forgets who owned the slot, because KV left by
// another engine belongs to no conversation. The change is also written to the port's readiness
// record. Blocking: callers run these on the blocking pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/http_client.h"
#include "core/locked_map.h"
#include "core/time.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_readiness.h"

namespace sivo::lanes {

// Which conversation's KV each slot of the chat lane holds.
class SlotOwnerMap {
 public:
  // Only ids >= 1 count as owners.
  std::optional<int64_t> lookup(int32_t slot) const;
  void record(int32_t slot, int64_t cid) { owners_.store(slot, cid); }
  void forget(int32_t slot) { owners_.remove(slot); }
  // Every slot with an owner (ids >= 1), by slot.
  std::map<int32_t, int64_t> owned_slots() const;

 private:
  LockedMap<int32_t, int64_t> owners_;
};

// false only when both are present and differ.
bool engine_tags_compatible(const std::optional<std::string>& a, const std::optional<std::string>& b);
// "<model path>@<n_ctx>" from a /props document; nothing without a model path.
std::optional<std::string> engine_tag_from_props(const nlohmann::json& props);

struct SlotLeaseUse {
  std::string reason;
  std::optional<std::string> engine_tag;
  int64_t cid = 0;
  uint64_t attempt = 0;
};

// A mutex that lets its waiters in in the order they came to it (std::mutex promises no order):
// turns queued on one slot restore their conversations, and so reach the engine, in the order
// they arrived.
class TicketMutex {
 public:
  void lock() {
    std::unique_lock held(mutex_);
    const uint64_t mine = next_++;
    turn_.wait(held, [&] { return serving_ == mine; });
  }
  // Taken only when nobody holds it and nobody waits for it.
  bool try_lock() {
    std::lock_guard held(mutex_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }
  void unlock() {
    {
      std::lock_guard held(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }
  // Callers waiting for their turn now.
  uint64_t waiting() const {
    std::lock_guard held(mutex_);
    return next_ - serving_ - (next_ > serving_ ? 1 : 0);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket the next caller draws
  uint64_t serving_ = 0;  // the ticket whose turn it is
};

struct SlotLease {
  TicketMutex mutex;  // held across the caller's whole KV operation
  std::optional<SlotLeaseUse> last_use;
};

// What a reader sees of one lease without waiting for it: held by a turn (its record is not
// read then), or free with the record of its last use (none before the first).
struct SlotLeaseGlance {
  bool held = false;
  std::optional<SlotLeaseUse> last_use;
};

// Holds the lease until destroyed.
class SlotLeaseGuard {
 public:
  SlotLeaseGuard(std::shared_ptr<SlotLease> lease, std::unique_lock<TicketMutex> lock, SlotLeaseUse use)
      : lease_(std::move(lease)), lock_(std::move(lock)), use_(std::move(use)) {}
  const std::string& reason() const { return use_.reason; }
  const std::optional<std::string>& engine_tag() const { return use_.engine_tag; }
  int64_t cid() const { return use_.cid; }
  uint64_t attempt() const { return use_.attempt; }

 private:
  std::shared_ptr<SlotLease> lease_;
  std::unique_lock<TicketMutex> lock_;
  SlotLeaseUse use_;
};

class SlotLeases {
 public:
  static constexpr std::chrono::seconds kEngineTagTtl{30};

  // `keys`: the node's lane keys, sent with the engine tag probe (none: no key is sent).
  SlotLeases(HttpClient& client, const Clock& clock, LaneReadinessMap& readiness, SlotOwnerMap& owners,
             const LaneApiKeys* keys = nullptr)
      : client_(client), clock_(clock), readiness_(readiness), owners_(owners), keys_(keys) {}

  SlotLeaseGuard acquire(const std::string& reason, int64_t cid, int32_t slot, uint16_t port);
  // The cached or freshly fetched engine tag of the port (no lease taken).
  std::optional<std::string> engine_tag(uint16_t port);
  // The lease of (port, slot) when one was ever made; its lock is only tried, never waited for.
  std::optional<SlotLeaseGlance> glance(uint16_t port, int32_t slot);

 private:
  // (tag, fetched now) for the port.
  std::pair<std::optional<std::string>, bool> current_tag(uint16_t port);

  HttpClient& client_;
  const Clock& clock_;
  LaneReadinessMap& readiness_;
  SlotOwnerMap& owners_;
  const LaneApiKeys* keys_;

  std::mutex leases_mutex_;
  std::map<std::pair<uint16_t, int32_t>, std::shared_ptr<SlotLease>> leases_;
  std::mutex tags_mutex_;
  std::map<uint16_t, std::pair<std::chrono::steady_clock::time_point, std::optional<std::string>>> tags_;
  std::mutex attempt_mutex_;
  uint64_t attempts_ = 0;
};

}  // namespace sivo::lanes
