// The incident ledger: one open row per fingerprint; a repeated incident raises the occurrences of
// its open row instead of adding one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"

namespace sivo::db {

// One incident as its recorder reports it. Times are Unix milliseconds.
struct IncidentReport {
  std::string kind;
  std::string severity;
  std::string source;
  std::string fingerprint;
  std::string title;
  std::string summary;
  std::optional<std::string> trace_ref;  // the replay trace (a JSON file), when there is one
  std::optional<std::string> project_dir;
  std::optional<std::string> suggested_task;
};

// The id of the incident's active row and whether this call made it (false: an active row of the
// fingerprint was bumped: occurrences + 1, the summary replaced, a given trace_ref replacing the
// old one). None for a blank kind or fingerprint or on a database error. The oldest active row of
// a fingerprint wins; an insert that lost a race to another writer ends in a bump of the winner.
std::optional<std::pair<std::string, bool>> record_incident(Database& db, const IncidentReport& report,
                                                            int64_t now_ms);

// Writes or bumps the incident of the fingerprint (the title cut to 300 characters, the detail to
// 1000); its id, or none for a blank source or fingerprint or on a database error.
std::optional<std::string> record_incident(Database& db, std::string_view source, std::string_view severity,
                                           std::string_view category, std::string_view fingerprint,
                                           std::string_view title, std::string_view detail,
                                           const std::optional<std::string>& project_dir,
                                           std::string_view suggestion, int64_t now_ms);

struct OpenIncident {
  std::string id;
  std::string kind;
  std::string severity;
  std::string fingerprint;
  int64_t occurrences = 0;
  std::string summary;
};

// The most recently updated open incidents, newest first, at most `limit`; empty on an error.
std::vector<OpenIncident> list_open_incidents(Database& db, size_t limit);
// How often the incident has been recorded; none when it is not there.
std::optional<int64_t> incident_occurrences(Database& db, std::string_view id);

}  // namespace sivo::db
