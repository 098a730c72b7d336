// The operator's learning store: what earlier runs taught, one entry per distinct lesson with the
// facts of the run it came from, its wording's version id, the later runs it was injected into
// (wins, losses, guard kills) and the credits that keep crediting a run idempotent. The whole
// store is one JSON document in the owner's settings row "learning_store_v2"; every change holds
// that row's lock from its read to its write. An entry that cannot be read is left out of the
// store and its text kept, once, in the row "learning_store_v2_unread", so a save loses nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::db {
class Database;
class SettingsKeyLocks;
}  // namespace sivo::db

namespace sivo::operator_ {

inline constexpr std::string_view kLearningStoreRow = "learning_store_v2";
// A JSON list of the texts of the entries (or the whole store) that could not be read.
inline constexpr std::string_view kUnreadLessonsRow = "learning_store_v2_unread";
inline constexpr uint64_t kDefaultLearningEntries = 500;
inline constexpr size_t kLessonCreditLimit = 64;

enum class FailureMode { auth, network, logic, tool, unknown };
std::string_view failure_mode_name(FailureMode mode);

struct LessonCredit {
  std::string key;  // the run key, "|", the entry's version id at credit time
  uint32_t revision = 0;
  std::string kind;  // "win", "loss" or "guard_kill"
  uint64_t at = 0;
  bool operator==(const LessonCredit&) const = default;
};

struct SessionLearning {
  std::string task_description;
  std::string outcome;  // "success", "failure" or "partial"
  std::vector<std::string> tools_used;
  std::vector<std::string> errors_encountered;
  uint64_t duration_ms = 0;
  std::string learned_pattern;
  std::optional<std::string> lesson;
  std::string timestamp;  // Unix seconds as decimal text
  std::optional<FailureMode> failure_mode;
  uint8_t tool_count = 0;
  std::optional<int8_t> user_rating;
  std::optional<uint64_t> conversation_id;
  std::string id;
  uint32_t wins = 0;
  uint32_t losses = 0;
  uint64_t last_outcome_at = 0;
  std::string status;  // empty (active), "retired" or "promoted"
  std::vector<std::string> success_commands;
  uint32_t guard_kills = 0;
  std::optional<std::string> guard_kill_reason;
  std::string entry_version_id;
  std::optional<std::string> previous_version_id;
  std::optional<std::string> promoted_by_receipt;
  std::vector<LessonCredit> credits;
  bool operator==(const SessionLearning&) const = default;
};

struct LearningStore {
  std::vector<SessionLearning> learnings;
  uint64_t max_entries = kDefaultLearningEntries;
  bool operator==(const LearningStore&) const = default;
};

// The store a document holds (an object, or the array of its two values); none when it is not one.
// An entry that is not a readable entry is left out, its compact JSON appended to `unread` when
// given.
std::optional<LearningStore> learning_store_from_json(const nlohmann::json& document,
                                                      std::vector<std::string>* unread = nullptr);
nlohmann::json learning_store_to_json(const LearningStore& store);
// The compact text the store is saved as: its keys in the order of the format.
std::string learning_store_text(const LearningStore& store);

// The account's store (the owner's unless told); an empty one (bound 500) when the row is missing
// or unreadable.
LearningStore load_learning_store(db::Database& db, int64_t account = 1);

// Under the row's lock: loads the account's store, lets `change` edit it and writes it back. The
// entries that could not be read, or the whole text when it is not a store, are first added to the
// account's unread row. The error is the first write's that failed.
Status change_learning_store(db::Database& db, db::SettingsKeyLocks& locks,
                             const std::function<void(LearningStore&)>& change, int64_t account = 1);

// How much an entry is worth keeping; a retired entry scores 0.
float lesson_score(const SessionLearning& entry, uint64_t now_secs);

// "sl_{unix seconds}_{n}" with the smallest n from 0 that no entry of `taken` has as its id: the
// store its entry joins keeps its ids apart, so no count outlives a store or is shared by two.
std::string new_learning_id(const std::vector<SessionLearning>& taken, uint64_t now_secs);

}  // namespace sivo::operator_
