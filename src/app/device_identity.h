// This device's identity: the "device_id" file, the display name, and the device's row in the
// `devices` table under the owner account.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::db {
class Database;
}

namespace sivo::app {

// Reads the folder's "device_id" (trimmed); when missing, unreadable, not UTF-8 or blank, makes
// a random version-4 UUID, writes it (0600, replacing the content; a failed write is ignored, the
// id then lives for this process only) and returns it.
std::string load_or_create_device_id(const std::filesystem::path& folder);

// A random version-4 UUID in canonical lower-case form.
std::string new_uuid_v4();

// Removes control characters (below 32 and 127..159), trims, refuses placeholders and cuts to
// 64 characters; nothing when the candidate is unusable.
std::optional<std::string> clean_device_name(std::string_view candidate);

// This device's display name, never empty: the first usable of SIVO_DEVICE_NAME, the data
// folder's "device_name" file, the computer's name, "Sivo device " + the first 6 letters or
// digits of the "device_id" file, and "Sivo device".
std::string compute_device_name(const Env& env, const std::filesystem::path& data_folder);

// The same, reusing a name computed less than 60 seconds ago.
class DeviceNameResolver {
 public:
  std::string resolve(const Env& env, const std::filesystem::path& data_folder,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mutex_;
  std::optional<std::string> cached_;
  std::chrono::steady_clock::time_point computed_at_{};
};

std::string resolve_device_name(const Env& env, const std::filesystem::path& data_folder);

// Compact JSON with members in name order: cpu_cores, headless (only when set), hostname, ram_mb.
std::string device_capabilities(uint32_t cpu_cores, uint64_t ram_bytes, std::string_view device_name, bool headless);

// Owner account ("owner", 1 when it cannot be read or created), the devices row with this
// machine's capabilities, and the repair of a placeholder name. Failures never stop the start.
int64_t register_device_at_start(db::Database& database, std::string_view device_id, std::string_view device_name,
                                 bool headless);

}  // namespace sivo::app
