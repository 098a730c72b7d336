// Connection limits from the environment and the count of open connections.
#include "http/connection_limits.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace sivo::http {

ConnectionLimits connection_limits_from_env(const Env& env) {
  ConnectionLimits limits;
  auto seconds = [&](std::string_view name, std::chrono::milliseconds fallback, int64_t hi) {
    const auto fallback_seconds = std::chrono::duration_cast<std::chrono::seconds>(fallback).count();
    return std::chrono::milliseconds(
        std::chrono::seconds(env::clamped_int(env, name, fallback_seconds, 1, hi)));
  };
  limits.header_timeout = seconds("SIVO_HTTP_HEADER_TIMEOUT_SECS", limits.header_timeout, 300);
  limits.body_progress_timeout = seconds("SIVO_HTTP_BODY_TIMEOUT_SECS", limits.body_progress_timeout, 3600);
  limits.idle_timeout = seconds("SIVO_HTTP_IDLE_TIMEOUT_SECS", limits.idle_timeout, 3600);
  limits.max_per_peer = static_cast<size_t>(env::clamped_int(
      env, "SIVO_HTTP_MAX_CONNECTIONS_PER_PEER", static_cast<int64_t>(limits.max_per_peer), 1, 65536));
  limits.max_total = static_cast<size_t>(
      env::clamped_int(env, "SIVO_HTTP_MAX_CONNECTIONS", static_cast<int64_t>(limits.max_total), 1, 65536));
  limits.max_waiting_per_peer =
      static_cast<size_t>(env::clamped_int(env, "SIVO_HTTP_MAX_WAITING_CONNECTIONS_PER_PEER",
                                           static_cast<int64_t>(limits.max_waiting_per_peer), 1, 65536));
  return limits;
}

struct ConnectionGate::Waiting {
  Evict evict;
  bool displaced = false;
};

struct ConnectionGate::State {
  // One peer's connections: those with a place, and the waiting ones oldest first.
  struct PeerConnections {
    size_t placed = 0;
    std::deque<std::shared_ptr<Waiting>> waiting;
  };

  size_t max_per_peer;
  size_t max_total;
  size_t max_waiting_per_peer;
  mutable std::mutex mutex;
  size_t total = 0;
  std::unordered_map<std::string, PeerConnections> peers;

  // Drops a waiting connection from its peer's list (a displaced one is no longer in it).
  static void forget(PeerConnections& peer, const std::shared_ptr<Waiting>& waiting) {
    if (auto it = std::find(peer.waiting.begin(), peer.waiting.end(), waiting); it != peer.waiting.end())
      peer.waiting.erase(it);
  }
};

ConnectionGate::ConnectionGate(size_t max_per_peer, size_t max_total, size_t max_waiting_per_peer)
    : state_(std::make_shared<State>(max_per_peer, max_total, std::max<size_t>(max_waiting_per_peer, 1))) {}

std::optional<ConnectionGate::Ticket> ConnectionGate::admit(const std::string& peer_address, Evict evict) {
  std::optional<Ticket> ticket;
  Evict displaced;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->total >= state_->max_total) return std::nullopt;
    State::PeerConnections& peer = state_->peers[peer_address];
    if (peer.waiting.size() >= state_->max_waiting_per_peer) {
      // The oldest has had the longest to send its header; it still counts towards the overall
      // cap until it has closed.
      const auto oldest = std::move(peer.waiting.front());
      peer.waiting.pop_front();
      oldest->displaced = true;
      displaced = std::move(oldest->evict);
    }
    auto waiting = std::make_shared<Waiting>(std::move(evict));
    peer.waiting.push_back(waiting);
    ++state_->total;
    ticket = Ticket(state_, peer_address, std::move(waiting));
  }
  if (displaced) displaced();
  return ticket;
}

size_t ConnectionGate::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

bool ConnectionGate::Ticket::promote() {
  if (!state_) return false;
  if (!waiting_) return true;
  std::lock_guard lock(state_->mutex);
  if (waiting_->displaced) return false;
  const auto it = state_->peers.find(peer_);
  if (it == state_->peers.end() || it->second.placed >= state_->max_per_peer) return false;
  State::forget(it->second, waiting_);
  ++it->second.placed;
  waiting_.reset();
  return true;
}

void ConnectionGate::Ticket::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->total;
    // A peer with no connection left is forgotten, so the map never grows with past peers.
    if (auto it = state_->peers.find(peer_); it != state_->peers.end()) {
      if (!waiting_)
        --it->second.placed;
      else
        State::forget(it->second, waiting_);
      if (it->second.placed == 0 && it->second.waiting.empty()) state_->peers.erase(it);
    }
  }
  state_.reset();
  waiting_.reset();
}

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    peer_ = std::move(other.peer_);
    waiting_ = std::move(other.waiting_);
  }
  return *this;
}

ConnectionGate::Ticket::~Ticket() { release(); }

}  // namespace sivo::http
