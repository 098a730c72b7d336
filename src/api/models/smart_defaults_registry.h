// The table of recommended local models per role and device class, and the first-run appearance:
// compiled into the program, replaced by a registry file when one is found and valid (read anew on
// every load, so an edited file counts at once). Also the device class a memory size suggests and
// the largest model of a role that fits a device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"

namespace sivo::api::models {

struct SmartDefaultModel {
  std::string id;
  std::string role;  // chat, operator, image, video, embedding
  std::string model_id;
  std::string download_id;
  std::string hf_repo;
  std::string filename;
  std::vector<std::string> device_classes;  // empty: every class
  uint64_t min_ram_mb = 0;
  uint64_t recommended_ram_mb = 0;
  uint64_t min_vram_mb = 0;  // 0: no GPU requirement
  uint64_t recommended_vram_mb = 0;
  bool local_supported = true;
  bool cloud_supported = false;
  bool required = false;
  int32_t recommended_rank = 0;
  std::string reason;
  std::string no_fit_message;
};

struct AppearanceDefault {
  std::string id;
  std::vector<std::string> device_classes;
  std::string theme, motion, density, reason;
};

struct SmartDefaultsRegistry {
  std::string version;
  std::string updated_at;
  std::vector<SmartDefaultModel> models;
  std::vector<AppearanceDefault> appearance_defaults;
};

struct DeviceProfile {
  std::string device_class;
  uint64_t ram_mb = 0;
  uint64_t vram_mb = 0;          // all GPUs together
  uint64_t biggest_vram_mb = 0;  // the largest single GPU
  bool gpu = false;
};

// The registry document compiled into the program.
std::string_view bundled_smart_defaults_text();
// The document, validated; or the first failure's message.
std::variant<SmartDefaultsRegistry, std::string> parse_smart_defaults_registry(std::string_view text);
// SIVO_SMART_DEFAULTS_REGISTRY (trimmed, unchecked), else the source tree's registry file, else
// defaults/smart_defaults.json of the working folder when they exist.
std::optional<std::filesystem::path> smart_defaults_registry_path(const Env& env);
// The registry file when it is found and valid, else the compiled-in registry (the reason written
// to standard error).
SmartDefaultsRegistry load_smart_defaults_registry(const Env& env);
// "server", "desktop", "laptop" or "phone" by memory (decimal thousands of MB).
std::string_view classify_device_by_memory(uint64_t ram_mb, uint64_t vram_mb);
// Whether the model is offered to the class: its class list is empty, or it names the class
// (lower-cased) in any ASCII case.
bool offered_to_device_class(const SmartDefaultModel& model, std::string_view device_class);
// The largest fitting local model of the role offered to the device's class; none when none fits.
std::optional<SmartDefaultModel> select_smart_default(const std::vector<SmartDefaultModel>& models,
                                                      std::string_view role, const DeviceProfile& device);

}  // namespace sivo::api::models
