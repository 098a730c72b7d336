// Device-wide on/off switches: the settings row of the key (the owner's), then the key inside
// the `app_settings` JSON, then an environment variable when one is named, else the default. An
// explicit off from any of these wins over an on from another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::db {

class Database;

struct FeatureSwitchDecision {
  std::string key;
  std::string decided_by;  // "row", "app_settings", "environment" or "default"
  // Grows by one each time the effective value flips (kept in the row "<key>__switch_epoch" as
  // "<epoch>:<0|1>"), so a long run that took a snapshot can tell the switch was moved meanwhile,
  // even when it was turned off and on again.
  uint64_t epoch = 0;
  bool enabled = false;
};

// "1", "true", "on", "yes" (any case, trimmed) are on; "0", "false", "off", "no" are off;
// anything else says nothing.
std::optional<bool> parse_switch_word(std::string_view text);

FeatureSwitchDecision resolve_feature_switch(Database& db, std::string_view key, const Env& env,
                                     std::optional<std::string_view> env_name, bool default_on);

// Records the switch's effective value in its epoch row and returns the epoch: unchanged when
// the row already holds that value, else one more (a failed write is ignored).
uint64_t record_switch_epoch(Database& db, std::string_view key, bool on);

}  // namespace sivo::db
