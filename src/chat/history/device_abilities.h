// The actions a chat window's device can carry out and the person's devices, as the window
// declares them with a message, and the one sentence that tells the model about them.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

struct DeviceAbility {
  std::string name;
  std::vector<std::string> needs;  // argument names
};

struct DeviceAbilities {
  std::vector<DeviceAbility> abilities;
  std::vector<std::string> devices;
  std::optional<std::string> self_name;
  std::optional<std::string> self_id;
};

// Ability name -> argument names, as the window script's ability table defines them.
using AbilityTable = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr size_t kMaxDeviceAbilities = 64;
inline constexpr size_t kMaxDeviceEntries = 16;
inline constexpr size_t kMaxDeviceTextChars = 80;

// The table read from the window script's text ("var ABILITY = {" ... "\n  };").
AbilityTable parse_ability_table(std::string_view script);
// The process-wide table, built once from the compiled-in window script.
const AbilityTable& ability_table();

// `abilities` and `devices` are the message's JSON values (null when absent).
DeviceAbilities describe_device_abilities(const nlohmann::json* abilities, const nlohmann::json* devices);
DeviceAbilities describe_device_abilities(const nlohmann::json* abilities, const nlohmann::json* devices,
                                          const AbilityTable& table);
std::optional<std::string> render_device_abilities(const DeviceAbilities& abilities);

}  // namespace sivo::chat
