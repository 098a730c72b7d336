// Whether a local lane can take a decision read right now: its /slots answer (is the slot a
// decision would use free?), and the holds placed on a lane's port after it refused a connection,
// which decision reads skip until they expire.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "chat/local/local_fetch.h"
#include "core/http_client.h"
#include "lanes/port_holds.h"

namespace sivo::chat {

inline constexpr std::chrono::milliseconds kSlotProbeConnectLimit{250};
inline constexpr std::chrono::milliseconds kSlotProbeLimit{500};

// The entry's "is_processing" is the JSON value true.
bool slot_is_processing(const nlohmann::json& slot);

// The busy reason a /slots body gives for a decision read in `decision_slot` (-1: none), or
// nothing when the lane may be used.
std::optional<std::string> slots_busy_reason(const nlohmann::json& slots, int32_t decision_slot, uint16_t port);

// GET /slots of the lane (250 ms to connect, 500 ms in all): nothing when the lane may be used, or
// the reason it is busy. A lane that does not answer in time is busy; one that refuses or answers
// something unreadable is not.
boost::asio::awaitable<std::optional<std::string>> probe_lane_slots_busy(const LocalReach& reach,
                                                                         int32_t decision_slot, uint16_t port);

// "lane {port} on hold after a refused connection" while the port is held.
std::optional<std::string> lane_hold_reason(const lanes::PortHolds& holds, uint16_t port,
                                            lanes::PortHolds::Instant now);

// After a failed request to a lane: a connection that never reached the lane's server holds the port
// (5 s for the main chat lane, 600 s for any other); time-outs and other failures hold nothing.
void hold_lane_after_refused_connection(lanes::PortHolds& holds, uint16_t port, uint16_t main_lane_port,
                                        const HttpError& error, lanes::PortHolds::Instant now);

}  // namespace sivo::chat
