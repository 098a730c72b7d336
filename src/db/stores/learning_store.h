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

// The lessons that have proven themselves, one per call to `next` in store order: an id, no status
// yet, a portable pattern, at least `min_wins` wins and at most `max_losses` losses and
// `max_guard_kills` guard kills. Each call goes on after the entry it gave last; none at the end.
class LearningCandidates {
 public:
  LearningCandidates(const std::vector<SessionLearning>& entries, uint32_t min_wins, uint32_t max_losses,
                     uint32_t max_guard_kills)
      : entries_(entries), min_wins_(min_wins), max_losses_(max_losses), max_guard_kills_(max_guard_kills) {}
  const SessionLearning* next();

 private:
  const std::vector<SessionLearning>& entries_;
  uint32_t min_wins_, max_losses_, max_guard_kills_;
  size_t at_ = 0;
};

}  // namespace sivo::db
