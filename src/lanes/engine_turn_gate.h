// The work handed to a lane's engine, one piece per slot. The engine parks a request that finds
// its slot busy and, when the slot frees, takes back only one parked request; a parked slot action
// (save, restore, erase) that runs without using the slot then leaves the requests parked behind
// it waiting for a release that never comes, and they hang with the engine idle. So nothing is
// handed to the engine that would find its slot busy:
//   - a piece pinned to a slot (a chat request with "id_slot", a slot action on slot N) holds
//     only that slot, so answers on different slots run side by side and a slot action waits
//     only for work on its own slot;
//   - a piece the engine may place on any slot holds the whole port, since the engine picks the
//     slot and every slot must be free for the pick to find one free.
// Waiters are served in arrival order among the pieces they conflict with: a piece starts once
// nothing it shares a slot with (the whole port shares every slot) holds the engine or waits
// ahead of it. Whole-port work is therefore not starved by a stream of slot work arriving after
// it, and slot work is not overtaken by whole-port work arriving after it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace sivo::lanes {

// What a piece of engine work holds: one slot, or the whole port.
struct EngineClaim {
  std::optional<int32_t> slot;  // none: the whole port

  static EngineClaim whole_port() { return {}; }
  static EngineClaim of_slot(int32_t slot) { return {slot}; }
  bool conflicts_with(const EngineClaim& other) const { return !slot || !other.slot || *slot == *other.slot; }
};

// The claim of a chat request body sent to the engine: its "id_slot" when that is a slot number
// (0 or more), else the whole port (no "id_slot", -1, or a body that is not JSON).
EngineClaim engine_claim_of_body(std::string_view body);

class EngineTurnGate;

// A piece of work's hold on the engine, given back when destroyed.
class EngineTurn {
 public:
  EngineTurn() = default;
  EngineTurn(EngineTurn&& other) noexcept;
  EngineTurn& operator=(EngineTurn&& other) noexcept;
  EngineTurn(const EngineTurn&) = delete;
  EngineTurn& operator=(const EngineTurn&) = delete;
  ~EngineTurn() { release(); }

  bool held() const { return gate_ != nullptr; }
  void release();

 private:
  friend class EngineTurnGate;
  EngineTurn(std::shared_ptr<EngineTurnGate> gate, uint64_t ticket)
      : gate_(std::move(gate)), ticket_(ticket) {}
  std::shared_ptr<EngineTurnGate> gate_;
  uint64_t ticket_ = 0;
};

// The gate of one port.
class EngineTurnGate : public std::enable_shared_from_this<EngineTurnGate> {
 public:
  // A place in the gate's queue, left when destroyed unless its turn was taken.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    // The turn when it is due now, else none (the place is kept).
    std::optional<EngineTurn> take();

   private:
    friend class EngineTurnGate;
    Place(std::shared_ptr<EngineTurnGate> gate, uint64_t ticket) : gate_(std::move(gate)), ticket_(ticket) {}
    std::shared_ptr<EngineTurnGate> gate_;
    uint64_t ticket_ = 0;
  };

  static std::shared_ptr<EngineTurnGate> create();

  // Joins the queue with a claim; the caller takes the turn from the place when it is due.
  Place enter(EngineClaim claim);
  // Waits for the turn. `give_up` is asked every few milliseconds while waiting; when it returns
  // true the place is left and the wait ends without a turn.
  std::optional<EngineTurn> acquire(EngineClaim claim, const std::function<bool()>& give_up = {});
  // The turn when it is due at once, else none (nothing is queued).
  std::optional<EngineTurn> try_acquire(EngineClaim claim);

  // Pieces holding the engine, and pieces waiting.
  size_t holding() const;
  size_t waiting() const;

 private:
  struct Entry {
    uint64_t ticket;
    EngineClaim claim;
    bool held;
  };
  friend class EngineTurn;
  EngineTurnGate() = default;
  // Marks the ticket held when nothing ahead of it conflicts with it. Called with mutex_ held.
  bool take_locked(uint64_t ticket);
  void remove(uint64_t ticket);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> queue_;  // arrival order; held entries stay until given back
  uint64_t next_ticket_ = 1;
};

// The gates of one node's lane ports, each created on first use. The node's lane runtime state
// owns them, so two nodes in one process never wait on each other's engines.
class EngineTurnGates {
 public:
  std::shared_ptr<EngineTurnGate> gate(uint16_t port);

 private:
  std::mutex mutex_;
  std::map<uint16_t, std::shared_ptr<EngineTurnGate>> gates_;
};

// The port a node's gates guard (its main lane, the one engine all its own work shares) beside
// the gates. A request to any other port (a lane that is not ours, an Ollama server, a remote
// provider) takes no turn and never waits.
struct GatedPort {
  EngineTurnGates* gates = nullptr;
  uint16_t port = 0;

  bool guards(uint16_t target) const { return gates != nullptr && port != 0 && target == port; }
};

// The port of a "http://127.0.0.1:<port>[/...]" URL; none for any other URL.
std::optional<uint16_t> loopback_port_of(std::string_view url);

// Blocking: the turn a request body sent to `port` needs, for the claim the body makes. An empty
// turn (not held) when the port is not guarded; none when `give_up` ended the wait.
std::optional<EngineTurn> acquire_turn_for_body(const GatedPort& gated, uint16_t port, std::string_view body,
                                                const std::function<bool()>& give_up);

}  // namespace sivo::lanes
