// The first-run setup recommendation: per role (chat, operator, image, video) the largest local
// model of the registry that fits the device, or what to do when none fits; the Sivolith core the
// device should start with, capped to what its memory holds; and the first-run appearance.
// GET /api/setup/smart-defaults serves it; the model store and the system facts embed it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/models/models_deps.h"
#include "api/models/sivolith_registry.h"
#include "api/models/smart_defaults_registry.h"
#include "core/env.h"
#include "http/message.h"
#include "lanes/gpu_inventory.h"

namespace sivo::api::models {

struct SetupHints {
  std::optional<std::string> device_class;
  uint64_t ram_mb = 0;
  uint64_t vram_mb = 0;          // all GPUs
  uint64_t biggest_vram_mb = 0;  // the largest GPU
  bool mobile = false;
  std::optional<std::string> os_theme;
  std::optional<std::string> network;
};

// The memory a Sivolith core needs, MB: 22000, 6500 or 1500.
uint64_t sivolith_core_min_memory_mb(std::string_view core_class);
nlohmann::json build_smart_default_card(const SmartDefaultModel& model);
nlohmann::json build_setup_recommendation(const SetupHints& hints, const Env& env, const FindModelFile& find);

// The setup recommendation for this machine's memory figures and no hints (what the system facts
// report): its total RAM, the summed and the largest GPU memory of `gpus`, installed seeds found
// in the node's model folders. Blocking (the registry file and the model folders).
nlohmann::json setup_recommendation_for_this_machine(const FindModelFile& find, uint64_t total_memory_mb,
                                                     const std::vector<lanes::GpuInventoryEntry>& gpus);
// The node's lookup of a model file in its model folders.
FindModelFile model_file_finder(const ModelsDeps& deps);

boost::asio::awaitable<http::Response> get_setup_smart_defaults(http::Request& request,
                                                                const ModelsDeps& deps);

}  // namespace sivo::api::models
