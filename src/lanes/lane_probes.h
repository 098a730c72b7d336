// The small hand-written loopback HTTP probes that ask a lane whether it is up, which model it has
// loaded and how large its slots are. Blocking, with short fixed time-outs; they never raise and
// never log: every failure is false or nothing. Each sends the lane's API key when `keys` holds one.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "lanes/lane_api_keys.h"
#include "lanes/port_holds.h"

namespace sivo::lanes {

// GET /health answered with a status line starting "HTTP/1.1 200".
bool probe_lane_health(const LaneApiKeys& keys, uint16_t port);
// The file name of the loaded model from GET /props.
std::optional<std::string> probe_lane_model(const LaneApiKeys& keys, uint16_t port);
// The rule probe_lane_model applies to a /props document: model_path, then
// /default_generation_settings/model_path, then model, then model_alias (the first present
// decides); trimmed; its last path piece; nothing when empty or not a string.
std::optional<std::string> lane_model_path_from_props(const nlohmann::json& props);
// The largest slot n_ctx from GET /slots, saturated to u32.
std::optional<uint32_t> probe_llama_slots(const LaneApiKeys& keys, uint16_t port);
// Parses a raw /slots answer (status line, headers, body) the way probe_llama_slots does.
std::optional<uint32_t> largest_slot_n_ctx(std::string_view raw_answer);
std::optional<uint64_t> read_slot_n_ctx(const nlohmann::json& slot);
// A health probe for callers that must not wait: a port that refused in the last 30 s is not
// tried again (unless a lane was launched on it less than 15 s ago).
bool probe_loopback_health(const LaneApiKeys& keys, PortHolds& holds, uint16_t port,
                           const Clock& clock = SystemClock::instance());

}  // namespace sivo::lanes
