#include "lanes/engine_turn_gate.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_depth.h"

namespace sivo::lanes {

EngineClaim engine_claim_of_body(std::string_view body) {
  const nlohmann::json doc = parse_json_or_discarded(body);
  if (!doc.is_object()) return EngineClaim::whole_port();
  const auto it = doc.find("id_slot");
  if (it == doc.end() || !it->is_number_integer()) return EngineClaim::whole_port();
  const auto slot = it->get<int64_t>();
  if (slot < 0 || slot > INT32_MAX) return EngineClaim::whole_port();
  return EngineClaim::of_slot(static_cast<int32_t>(slot));
}

std::optional<uint16_t> loopback_port_of(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(url.data(), url.data() + url.size(), port);
  if (ec != std::errc() || port == 0 || (end != url.data() + url.size() && *end != '/')) return std::nullopt;
  return port;
}

std::optional<EngineTurn> acquire_turn_for_body(const GatedPort& gated, uint16_t port, std::string_view body,
                                                const std::function<bool()>& give_up) {
  if (!gated.guards(port)) return EngineTurn{};
  return gated.gates->gate(port)->acquire(engine_claim_of_body(body), give_up);
}

EngineTurn::EngineTurn(EngineTurn&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), ticket_(other.ticket_) {}

EngineTurn& EngineTurn::operator=(EngineTurn&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    ticket_ = other.ticket_;
  }
  return *this;
}

void EngineTurn::release() {
  if (auto gate = std::exchange(gate_, nullptr)) gate->remove(ticket_);
}

EngineTurnGate::Place::Place(Place&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), ticket_(other.ticket_) {}

EngineTurnGate::Place::~Place() {
  if (gate_) gate_->remove(ticket_);
}

std::optional<EngineTurn> EngineTurnGate::Place::take() {
  if (!gate_) return std::nullopt;
  {
    std::lock_guard lock(gate_->mutex_);
    if (!gate_->take_locked(ticket_)) return std::nullopt;
  }
  // The place's ticket now belongs to the turn.
  return EngineTurn(std::exchange(gate_, nullptr), ticket_);
}

std::shared_ptr<EngineTurnGate> EngineTurnGate::create() {
  return std::shared_ptr<EngineTurnGate>(new EngineTurnGate());
}

EngineTurnGate::Place EngineTurnGate::enter(EngineClaim claim) {
  std::lock_guard lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  queue_.push_back({ticket, claim, false});
  return Place(shared_from_this(), ticket);
}

std::optional<EngineTurn> EngineTurnGate::acquire(EngineClaim claim, const std::function<bool()>& give_up) {
  Place place = enter(claim);
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return take_locked(place.ticket_); })) {
        lock.unlock();
        return EngineTurn(std::exchange(place.gate_, nullptr), place.ticket_);
      }
    }
    if (give_up && give_up()) return std::nullopt;  // the place is left as it goes
  }
}

std::optional<EngineTurn> EngineTurnGate::try_acquire(EngineClaim claim) {
  Place place = enter(claim);
  return place.take();
}

size_t EngineTurnGate::holding() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(queue_.begin(), queue_.end(), [](const Entry& e) { return e.held; }));
}

size_t EngineTurnGate::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(queue_.begin(), queue_.end(), [](const Entry& e) { return !e.held; }));
}

bool EngineTurnGate::take_locked(uint64_t ticket) {
  const auto mine =
      std::find_if(queue_.begin(), queue_.end(), [ticket](const Entry& e) { return e.ticket == ticket; });
  if (mine == queue_.end()) return false;
  if (mine->held) return true;
  // Every entry ahead, held or waiting, that shares a slot with this one goes first.
  for (auto it = queue_.begin(); it != mine; ++it)
    if (it->claim.conflicts_with(mine->claim)) return false;
  mine->held = true;
  return true;
}

void EngineTurnGate::remove(uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    queue_.remove_if([ticket](const Entry& e) { return e.ticket == ticket; });
  }
  changed_.notify_all();
}

std::shared_ptr<EngineTurnGate> EngineTurnGates::gate(uint16_t port) {
  std::lock_guard lock(mutex_);
  auto& gate = gates_[port];
  if (!gate) gate = EngineTurnGate::create();
  return gate;
}

}  // namespace sivo::lanes
