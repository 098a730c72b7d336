#include "db/stores/gap_sightings.h"

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/log.h"
#include "db/settings_store.h"

namespace sivo::db {
namespace {

constexpr int64_t kDeviceOwner = 1;
constexpr std::string_view kSightingsKey = "self_extension_sightings";

}  // namespace

std::map<std::string, GapSighting> load_capability_gap_sightings(Database& db) {
  using nlohmann::json;
  const std::optional<std::string> stored = read_setting_row(db, kDeviceOwner, kSightingsKey);
  const json doc = stored ? parse_json_or_discarded(*stored) : json();
  if (!doc.is_object()) return {};
  std::map<std::string, GapSighting> sightings;
  for (const auto& [fingerprint, entry] : doc.items()) {
    if (!entry.is_object() || !entry.contains("occasions") || !entry["occasions"].is_number_unsigned() ||
        !entry.contains("last_ms") || !entry["last_ms"].is_number_unsigned() ||
        entry["last_ms"].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return {};
    sightings[fingerprint] = GapSighting{entry["occasions"].get<uint64_t>(), entry["last_ms"].get<int64_t>()};
  }
  return sightings;
}

void save_capability_gap_sightings(Database& db, const std::map<std::string, GapSighting>& sightings) {
  using ordered = nlohmann::ordered_json;
  ordered doc = ordered::object();
  for (const auto& [fingerprint, s] : sightings) {
    ordered one;
    one["occasions"] = s.occasions;
    one["last_ms"] = s.last_ms;
    doc[fingerprint] = std::move(one);
  }
  // Text that is not valid UTF-8 is replaced rather than every count lost.
  const std::string text = doc.dump(-1, ' ', false, ordered::error_handler_t::replace);
  if (const Status saved = upsert_setting(db, nullptr, kDeviceOwner, kSightingsKey, text); !saved)
    log::err("[tool_choice] could not save how often this has come up: " + saved.error().message);
}

}  // namespace sivo::db
