// Connection limits from the environment and the count of open connections.
#include "http/connection_limits.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/env_table.h"

namespace sivo::http {

ConnectionLimits connection_limits_from_env(const Env& env) {
  ConnectionLimits limits;
  limits.header_timeout = env::seconds(env, "SIVO_HTTP_HEADER_TIMEOUT_SECS");
  limits.body_progress_timeout = env::seconds(env, "SIVO_HTTP_BODY_TIMEOUT_SECS");
  limits.idle_timeout = env::seconds(env, "SIVO_HTTP_IDLE_TIMEOUT_SECS");
  limits.max_per_peer = static_cast<size_t>(env::integer(env, "SIVO_HTTP_MAX_CONNECTIONS_PER_PEER"));
  limits.max_total = static_cast<size_t>(env::integer(env, "SIVO_HTTP_MAX_CONNECTIONS"));
  limits.max_waiting_per_peer =
      static_cast<size_t>(env::integer(env, "SIVO_HTTP_MAX_WAITING_CONNECTIONS_PER_PEER"));
  limits.waiting_grace = env::milliseconds(env, "SIVO_HTTP_WAITING_GRACE_MS");
  return limits;
}

struct ConnectionGate::Waiting {
  Evict evict;
  std::chrono::steady_clock::time_point since;  // when it was admitted
  bool displaced = false;
};

namespace {

// When a request began, in nanoseconds of the steady clock, which every thread reads alike: it
// orders the requests as a count of them would, without a counter that every io thread wrote on
// every request (its writes went back and forth between their cores).
uint64_t use_stamp() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// A connection with a place. Its idle state is switched by the connection itself without the
// gate's lock; only a displacement (under the lock) takes it out of the idle state the other way.
// Idle connections yield least recently used first: by when their last request began, which the
// client saw in order, not by when the server got round to marking them idle after their answers.
struct ConnectionGate::Placed {
  enum : int { kBusy, kIdle, kDisplaced };
  Placed(Evict e, uint64_t use) : last_use(use), evict(std::move(e)) {}
  std::atomic<int> state{kBusy};
  std::atomic<uint64_t> last_use;  // when its last request began (see use_stamp)
  Evict evict;                     // taken under the lock by the displacement
};

struct ConnectionGate::State {
  // One peer's connections: those with a place, and the waiting ones oldest first.
  struct PeerConnections {
    std::vector<std::shared_ptr<Placed>> placed;
    std::deque<std::shared_ptr<Waiting>> waiting;
  };

  size_t max_per_peer;
  size_t max_total;
  size_t max_waiting_per_peer;
  std::chrono::milliseconds waiting_grace;
  mutable std::mutex mutex;
  size_t total = 0;
  std::unordered_map<std::string, PeerConnections> peers;

  // Drops a waiting connection from its peer's list (a displaced one is no longer in it).
  static void forget(PeerConnections& peer, const std::shared_ptr<Waiting>& waiting) {
    if (auto it = std::find(peer.waiting.begin(), peer.waiting.end(), waiting); it != peer.waiting.end())
      peer.waiting.erase(it);
  }
  static void forget(PeerConnections& peer, const std::shared_ptr<Placed>& placed) {
    if (auto it = std::find(peer.placed.begin(), peer.placed.end(), placed); it != peer.placed.end()) {
      *it = std::move(peer.placed.back());
      peer.placed.pop_back();
    }
  }
  // A peer with no connection left is forgotten, so the map never grows with past peers.
  void forget_if_empty(std::unordered_map<std::string, PeerConnections>::iterator it) {
    if (it->second.placed.empty() && it->second.waiting.empty()) peers.erase(it);
  }

  using PeerIt = std::unordered_map<std::string, PeerConnections>::iterator;
  struct Candidate {
    PeerIt peer;
    std::shared_ptr<Placed> placed;
  };

  // The idle candidate least recently used, marked displaced; none when none idles. A connection
  // that turns busy while it is chosen keeps its place, and the next is tried.
  static const Candidate* displace_idlest(const std::vector<Candidate>& candidates) {
    for (size_t attempt = 0; attempt <= candidates.size(); ++attempt) {
      const Candidate* idlest = nullptr;
      uint64_t since = 0;
      for (const Candidate& candidate : candidates) {
        if (candidate.placed->state.load(std::memory_order_acquire) != Placed::kIdle) continue;
        const uint64_t used = candidate.placed->last_use.load(std::memory_order_relaxed);
        if (!idlest || used < since) {
          idlest = &candidate;
          since = used;
        }
      }
      if (!idlest) return nullptr;
      int expected = Placed::kIdle;
      if (idlest->placed->state.compare_exchange_strong(expected, Placed::kDisplaced,
                                                        std::memory_order_acq_rel))
        return idlest;
    }
    return nullptr;
  }

  // Displaces the least recently used idle connection of one peer, or of every peer with none given: its
  // place is free at once (it is only closing), and its eviction is returned to run outside the lock.
  Evict displace_idle(const std::string* peer_address) {
    std::vector<Candidate> candidates;
    auto collect = [&candidates](PeerIt peer) {
      for (const auto& placed : peer->second.placed) candidates.push_back({peer, placed});
    };
    if (peer_address) {
      if (auto it = peers.find(*peer_address); it != peers.end()) collect(it);
    } else {
      for (auto it = peers.begin(); it != peers.end(); ++it) collect(it);
    }
    const Candidate* displaced = displace_idlest(candidates);
    if (!displaced) return {};
    forget(displaced->peer->second, displaced->placed);
    --total;
    Evict evict = std::move(displaced->placed->evict);
    forget_if_empty(displaced->peer);
    return evict;
  }
};

ConnectionGate::ConnectionGate(size_t max_per_peer, size_t max_total, size_t max_waiting_per_peer,
                               std::chrono::milliseconds waiting_grace)
    : state_(std::make_shared<State>(max_per_peer, max_total, std::max<size_t>(max_waiting_per_peer, 1),
                                     std::max(waiting_grace, std::chrono::milliseconds(0)))) {}

std::optional<ConnectionGate::Ticket> ConnectionGate::admit(const std::string& peer_address, Evict evict) {
  std::optional<Ticket> ticket;
  Evict displaced_waiting;
  Evict displaced_idle;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->total >= state_->max_total) {
      displaced_idle = state_->displace_idle(nullptr);
      if (!displaced_idle) return std::nullopt;
    }
    State::PeerConnections& peer = state_->peers[peer_address];
    const auto now = std::chrono::steady_clock::now();
    const size_t waiting_count = peer.waiting.size();
    if (waiting_count >= state_->max_waiting_per_peer &&
        (now - peer.waiting.front()->since >= state_->waiting_grace ||
         waiting_count >= 2 * state_->max_waiting_per_peer)) {
      // The oldest has had the longest to send its header; it still counts towards the overall
      // cap until it has closed.
      const auto oldest = std::move(peer.waiting.front());
      peer.waiting.pop_front();
      oldest->displaced = true;
      displaced_waiting = std::move(oldest->evict);
    }
    auto waiting = std::make_shared<Waiting>(std::move(evict), now);
    peer.waiting.push_back(waiting);
    ++state_->total;
    ticket = Ticket(state_, peer_address, std::move(waiting));
  }
  if (displaced_idle) displaced_idle();
  if (displaced_waiting) displaced_waiting();
  return ticket;
}

size_t ConnectionGate::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

size_t ConnectionGate::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  size_t idle = 0;
  for (const auto& [address, peer] : state_->peers)
    idle += std::ranges::count_if(peer.placed, [](const auto& placed) {
      return placed->state.load(std::memory_order_acquire) == Placed::kIdle;
    });
  return idle;
}

bool ConnectionGate::Ticket::promote() {
  if (!state_) return false;
  if (!waiting_) return true;
  Evict displaced;
  {
    std::lock_guard lock(state_->mutex);
    if (waiting_->displaced) return false;
    const auto it = state_->peers.find(peer_);
    if (it == state_->peers.end()) return false;
    if (it->second.placed.size() >= state_->max_per_peer) {
      displaced = state_->displace_idle(&peer_);
      if (!displaced) return false;
    }
    // The displaced connection was placed, so the peer (this connection's too) is still known.
    State::PeerConnections& peer = state_->peers.at(peer_);
    State::forget(peer, waiting_);
    placed_ = std::make_shared<Placed>(std::move(waiting_->evict), use_stamp());
    peer.placed.push_back(placed_);
    waiting_.reset();
  }
  if (displaced) displaced();
  return true;
}

void ConnectionGate::Ticket::idle() {
  if (!placed_) return;
  int expected = Placed::kBusy;
  placed_->state.compare_exchange_strong(expected, Placed::kIdle, std::memory_order_acq_rel);
}

bool ConnectionGate::Ticket::busy() {
  if (!placed_) return true;
  int expected = Placed::kIdle;
  if (!placed_->state.compare_exchange_strong(expected, Placed::kBusy, std::memory_order_acq_rel))
    return expected != Placed::kDisplaced;
  placed_->last_use.store(use_stamp(), std::memory_order_relaxed);
  return true;
}

void ConnectionGate::Ticket::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // A displaced connection gave its place up when it was displaced.
    const bool counted = !placed_ || placed_->state.load(std::memory_order_acquire) != Placed::kDisplaced;
    if (counted) {
      --state_->total;
      if (auto it = state_->peers.find(peer_); it != state_->peers.end()) {
        if (placed_)
          State::forget(it->second, placed_);
        else
          State::forget(it->second, waiting_);
        state_->forget_if_empty(it);
      }
    }
  }
  state_.reset();
  waiting_.reset();
  placed_.reset();
}

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    peer_ = std::move(other.peer_);
    waiting_ = std::move(other.waiting_);
    placed_ = std::move(other.placed_);
  }
  return *this;
}

ConnectionGate::Ticket::~Ticket() { release(); }

}  // namespace sivo::http
