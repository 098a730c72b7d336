// The process's adaptive locator store: the learned records by target key and the format
// version, loaded once from `adaptive-locators.json` (a missing or damaged file starts an empty
// store), changed in memory under a reader-writer lock, and written back whole after each change
// by one saver at a time through a temporary file and a rename, so the file always holds one
// complete snapshot.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "adaptive_locator/locator_matching.h"
#include "core/env.h"
#include "core/result.h"

namespace sivo::adaptive_locator {

// SIVO_ADAPTIVE_LOCATOR_PATH (trimmed) when not blank, else the user data folder's
// sivora/adaptive-locators.json.
std::filesystem::path adaptive_locator_path(const Env& env);

struct StoreSnapshot {
  uint32_t version = 1;
  LocatorRecords records;
};

// The file's JSON form, and reading one (any fault gives nothing).
nlohmann::json store_to_json(const StoreSnapshot& s);
std::optional<StoreSnapshot> store_from_json(const nlohmann::json& j);

class LocatorStore : public std::enable_shared_from_this<LocatorStore> {
 public:
  explicit LocatorStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  StoreSnapshot snapshot() const;
  std::optional<AdaptiveLocatorMatch> match(std::string_view target, const SurfaceFingerprint& f,
                                            const std::vector<AdaptiveLocatorCandidate>& candidates) const;
  void learn(const SurfaceFingerprint& f, AdaptiveLocatorObservation o);
  void record_failure(std::string_view target, const SurfaceFingerprint& f,
                      const std::optional<std::string>& selector);

  // Writes the latest snapshot; the error text when it could not.
  Status save();
  // The same on a thread of its own; a failure is printed.
  void save_in_background();

 private:
  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  StoreSnapshot state_;
  std::mutex saver_;  // one writer of the file at a time
};

}  // namespace sivo::adaptive_locator
