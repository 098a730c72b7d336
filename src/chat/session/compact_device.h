// Whether the client of a frame is a compact device (a phone or tablet), which the turn answers
// with smaller limits and shorter deadlines. The machine's own profile setting wins over what the
// client says about itself.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/env.h"

namespace sivo::chat {

// SIVO_CHAT_DEVICE_PROFILE first (a phone or tablet word: compact; a desktop word: not; anything
// else defers), then the frame's device facts (`client_device`, an object or null).
bool is_compact_device(const Env& env, const nlohmann::json& client_device);

}  // namespace sivo::chat
