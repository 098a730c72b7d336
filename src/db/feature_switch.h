// Device-wide on/off switches: the settings row of the key (the owner's), then the key inside
// the `app_settings` JSON, then an environment variable when one is named, else the default. An
// explicit off from any of these wins over an on from another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"

namespace sivo::db {

class Database;

struct FeatureSwitch {
  bool on = false;
  std::string source;  // "settings", "app_settings", "env" or "default"
};

// "1", "true", "on", "yes" (any case, trimmed) and JSON true are on; "0", "false", "off", "no"
// and JSON false are off; anything else says nothing.
std::optional<bool> parse_switch_text(std::string_view text);

FeatureSwitch resolve_feature_switch(Database& db, std::string_view key, const Env& env,
                                     std::optional<std::string_view> env_name, bool default_on);

}  // namespace sivo::db
