// How often each capability gap has come up: one settings row of the device owner
// (`self_extension_sightings`), a JSON object from a gap's fingerprint to its sighting. The chat
// tool that records a gap and the self-extension queue that forgets one once its tool is built
// both write it, each holding the database's self-extension lock around its read, change and
// write.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "db/database.h"

namespace sivo::db {

// How often one gap has come up, and when last (milliseconds since 1970, UTC).
struct GapSighting {
  uint64_t occasions = 0;
  int64_t last_ms = 0;
};

// Every gap's sighting: empty when there is no row or any entry is not a whole sighting (two
// unsigned numbers), since the counts in it cannot then be trusted.
std::map<std::string, GapSighting> load_capability_gap_sightings(Database& db);
// Writes the map compactly, gaps in byte order, each as occasions then last_ms; a failed write is
// told on standard error only.
void save_capability_gap_sightings(Database& db, const std::map<std::string, GapSighting>& sightings);

}  // namespace sivo::db
