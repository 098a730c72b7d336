// Which media packs suit the device a page runs on: from what the page says of the device
// (memory, battery, power, thermal state, platform) and why it asks, whether local image and video
// generation are on in that state, the image and video packs recommended, installed or fitting,
// the video engines that can run, the setup and upgrade prompts, and the standing replacement
// rules. Built from the image and video catalogues and the files on disk; nothing is stored.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "lanes/media_model_packs.h"

namespace sivo::media {

struct DevicePackState {
  float ram_gb = 6.0F;
  float battery_pct = 80.0F;  // held to 0..100
  bool plugged = false;
  std::string thermal = "normal", platform = "unknown", intent = "setup";  // trimmed, lower case
};

struct DevicePackFlags {
  bool thermal_bad = false, low_battery = false, image_blocked = false, video_power_ok = false;
};
DevicePackFlags device_pack_flags(const DevicePackState& device);

// The policy object. `image_server_base` is the loopback address of the image server the ultra
// pack runs on; it is probed (60 ms) only when that pack's files are present.
nlohmann::json media_pack_policy(const DevicePackState& device, lanes::MediaModelFiles& files,
                                 const nlohmann::json& image_catalog, const nlohmann::json& video_catalog,
                                 const std::string& image_server_base);

}  // namespace sivo::media
