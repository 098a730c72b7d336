// The per-launch API key of each lane port. Every lane we start demands a fresh random key
// (--api-key), so nothing else on this machine can use our model servers; our own probes and
// calls look the key up here. Process-wide, like the other per-port lane records.
#pragma once

#include <cstdint>
#include <string>

namespace sivo::lanes {

// 32 random bytes from the kernel, as 64 lower-case hex digits.
std::string new_lane_api_key();
void set_lane_api_key(uint16_t port, std::string key);
// The key of the lane on the port, or empty when we launched none there (an adopted server).
std::string lane_api_key(uint16_t port);
void reset_lane_api_keys_for_tests();

}  // namespace sivo::lanes
