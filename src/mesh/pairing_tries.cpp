#include "mesh/pairing_tries.h"

#include <algorithm>

namespace sivo::mesh {
namespace {

using Millis = PairingTries::Millis;

// first_delay doubled for each wrong code after the first, never past longest_delay.
Millis delay_for(int wrong, const PairingTries::Pace& pace) {
  if (wrong <= 0) return Millis(0);
  Millis delay = pace.first_delay;
  for (int i = 1; i < wrong && delay < pace.longest_delay; ++i) delay *= 2;
  return std::min(delay, pace.longest_delay);
}

}  // namespace

std::optional<Millis> PairingTries::admit(const std::string& client, Clock::time_point now,
                                          const Pace& pace) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return Millis(0);
  Client& c = it->second;
  if (now - c.last_wrong >= pace.forget_after) {
    clients_.erase(it);
    return Millis(0);
  }
  const auto start = std::max(now, c.not_before);
  const auto wait = std::chrono::duration_cast<Millis>(start - now);
  if (wait > pace.longest_delay) return std::nullopt;
  c.not_before = start + delay_for(c.wrong, pace);
  return wait;
}

Millis PairingTries::note_wrong(const std::string& client, Clock::time_point now, const Pace& pace) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  if (it != clients_.end() && now - it->second.last_wrong >= pace.forget_after) {
    clients_.erase(it);
    it = clients_.end();
  }
  if (it == clients_.end()) {
    // Room for a new client: the one whose last wrong code is oldest goes.
    if (clients_.size() >= std::max<size_t>(pace.max_clients, 1)) {
      auto oldest = std::ranges::min_element(
          clients_, [](const auto& a, const auto& b) { return a.second.last_wrong < b.second.last_wrong; });
      clients_.erase(oldest);
    }
    it = clients_.emplace(client, Client{}).first;
  }
  Client& c = it->second;
  ++c.wrong;
  c.last_wrong = now;
  return delay_for(c.wrong, pace);
}

void PairingTries::forget(const std::string& client) {
  std::lock_guard lock(mutex_);
  clients_.erase(client);
}

int PairingTries::wrong_count(const std::string& client, Clock::time_point now, const Pace& pace) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client);
  if (it == clients_.end() || now - it->second.last_wrong >= pace.forget_after) return 0;
  return it->second.wrong;
}

}  // namespace sivo::mesh
