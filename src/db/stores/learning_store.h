// The operator's learning store as its readers see it: the lessons of past runs (settings key
// "learning_store_v2" of the device's owner) with their win, loss and guard-kill counts, and the
// test that tells a lesson that carries over to other work from the record of one stopped run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace sivo::db {

inline constexpr std::string_view kLearningStoreSettingKey = "learning_store_v2";

struct SessionLearning {
  std::string id, task_description, learned_pattern, status;
  uint32_t wins = 0, losses = 0, guard_kills = 0;
  int64_t last_outcome_at = 0;
};

// The owner's store, entries in stored order; empty when the row is missing or does not parse.
// The store is the device's: it is read from the owner's row whoever asks.
std::vector<SessionLearning> load_learning_store(Database& db);

// False for a pattern naming a temporary folder or recording how a run was stopped (a loop or
// guard kill, an iteration budget, the operator's final status line).
bool learned_pattern_is_portable(std::string_view pattern);

}  // namespace sivo::db
