// Connection limits from the environment and the count of open connections.
#include "http/connection_limits.h"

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
  return limits;
}

struct ConnectionGate::State {
  size_t max_per_peer;
  size_t max_total;
  mutable std::mutex mutex;
  size_t total = 0;
  std::unordered_map<std::string, size_t> per_peer;
};

ConnectionGate::ConnectionGate(size_t max_per_peer, size_t max_total)
    : state_(std::make_shared<State>(max_per_peer, max_total)) {}

std::optional<ConnectionGate::Ticket> ConnectionGate::admit(const std::string& peer_address) {
  std::lock_guard lock(state_->mutex);
  if (state_->total >= state_->max_total) return std::nullopt;
  size_t& mine = state_->per_peer[peer_address];
  if (mine >= state_->max_per_peer) return std::nullopt;
  ++mine;
  ++state_->total;
  return Ticket(state_, peer_address);
}

size_t ConnectionGate::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->total;
}

void ConnectionGate::Ticket::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->total;
  // A peer with no connection left is forgotten, so the map never grows with past peers.
  if (auto it = state_->per_peer.find(peer_); it != state_->per_peer.end() && --it->second == 0)
    state_->per_peer.erase(it);
  state_.reset();
}

ConnectionGate::Ticket& ConnectionGate::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

ConnectionGate::Ticket::~Ticket() { release(); }

}  // namespace sivo::http
