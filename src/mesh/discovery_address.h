// The address of the discovery service that finds the user's other devices: the accepted form of
// an address, the addresses a device knows (its environment, then its stored settings), and the
// start-up pin that makes the first of them the one the node uses while it runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/env_overrides.h"

namespace sivo::db {
class Database;
}

namespace sivo::mesh {

// Trimmed of white space and trailing "/", with an http or https scheme and a host; nothing else.
std::optional<std::string> normalize_discovery_url(std::string_view text);

// The discovery base addresses to try: SIVO_DISCOVERY_URL, then the owner's settings
// `discovery_url` and `sivo_discovery_url`, normalised, repeats dropped.
std::vector<std::string> discovery_base_urls(const Env& env, db::Database& db);

// At start: the first known address becomes the node's run-time SIVO_DISCOVERY_URL (kept in
// `overrides`, never in the process environment, which other threads read) and is stored as the
// owner's `discovery_url` (a failed store is ignored). The pinned address; none when none is known.
std::optional<std::string> pin_discovery_url(const Env& env, db::Database& db, EnvOverrides& overrides);

}  // namespace sivo::mesh
