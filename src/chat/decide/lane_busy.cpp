#include "chat/decide/lane_busy.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "lanes/engine_client.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;

bool slot_is_processing(const json& slot) {
  if (!slot.is_object()) return false;
  auto it = slot.find("is_processing");
  return it != slot.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> slots_busy_reason(const json& slots, int32_t decision_slot, uint16_t port) {
  if (!slots.is_array()) return std::nullopt;
  if (decision_slot >= 0) {
    const json* entry = nullptr;
    for (const json& slot : slots) {
      if (!slot.is_object()) continue;
      auto id = slot.find("id");
      if (id != slot.end() && id->is_number_integer() && id->get<int64_t>() >= 0 &&
          id->get<int64_t>() == decision_slot) {
        entry = &slot;
        break;
      }
    }
    if (!entry && static_cast<size_t>(decision_slot) < slots.size()) entry = &slots[decision_slot];
    if (!entry || !slot_is_processing(*entry)) return std::nullopt;
    return fmt::format("lane {} slot {} is busy", port, decision_slot);
  }
  if (slots.empty()) return std::nullopt;
  for (const json& slot : slots)
    if (!slot_is_processing(slot)) return std::nullopt;
  return fmt::format("every slot on lane {} is busy", port);
}

asio::awaitable<std::optional<std::string>> probe_lane_slots_busy(const LocalReach& reach, int32_t decision_slot,
                                                                  uint16_t port) {
  HttpRequest get;
  get.url = reach.base_url(port) + "/slots";
  get.headers = lanes::lane_auth_headers_for_url(reach.api_keys, get.url);
  get.connect_timeout = kSlotProbeConnectLimit;
  get.total_timeout = kSlotProbeLimit;
  auto fetch = fetch_awaitable(reach.http, std::move(get));
  auto response = co_await std::move(fetch);
  if (!response) {
    if (response.error().is_timeout())
      co_return fmt::format("lane {} did not answer /slots within 500ms - busy", port);
    co_return std::nullopt;
  }
  auto slots = parse_json(response->body);
  if (!slots) co_return std::nullopt;
  co_return slots_busy_reason(*slots, decision_slot, port);
}

std::optional<std::string> lane_hold_reason(const lanes::PortHolds& holds, uint16_t port,
                                            lanes::PortHolds::Instant now) {
  if (!holds.lane_port_on_hold(port, now)) return std::nullopt;
  return fmt::format("lane {} on hold after a refused connection", port);
}

void hold_lane_after_refused_connection(lanes::PortHolds& holds, uint16_t port, uint16_t main_lane_port,
                                        const HttpError& error, lanes::PortHolds::Instant now) {
  if (error.kind != HttpErrorKind::connect_refused && error.kind != HttpErrorKind::connect_failed) return;
  holds.hold_lane_port(port, port == main_lane_port ? std::chrono::seconds(5) : std::chrono::seconds(600), now);
}

}  // namespace sivo::chat
