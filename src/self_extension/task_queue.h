// The self-extension records and their stores, each one settings row of the device owner read,
// changed and written whole under the database's self-extension lock: the queue of jobs
// (`self_extension_tasks`, newest first), the attempt log (`self_extension_log`, at most 40) and
// the proof records (`self_extension_proofs`, one per tool, at most 60); the finish step of an
// attempt; and the progress lines the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"

namespace sivo::self_extension {

struct SelfExtensionTask {
  std::string fingerprint;
  std::string incident_id;
  std::string task_hash;
  std::string app;
  std::string missing_capability;
  std::string goal;
  std::string source_hint;
  std::string instructions;
  int64_t created_at = 0;
  std::string state;
  uint64_t attempts = 0;
  std::string last_reason;
  std::string built_at;
  std::string upgrade_of;
};

struct CaseOutcome {
  std::string id;
  bool passed = false;
  std::string detail;
};

struct ProofRecord {
  std::string slug;
  std::string candidate_sha256;
  std::string reached = "Nothing";
  std::string verdict = "Unknown";
  std::string containment;
  std::vector<CaseOutcome> cases;
  std::vector<std::string> limitations;
  uint32_t evaluator_version = 1;
  std::string at;
  bool activated = false;
};

struct SelfExtensionAttempt {
  std::string fingerprint;
  std::string slug;
  bool built = false;
  std::optional<ProofRecord> proof;
  std::string reason;
  std::vector<std::string> files;
  std::string built_at;
  std::string selftest_output;
  std::string at;
};

// An unreadable row (one malformed job is enough) reads as empty.
std::vector<SelfExtensionTask> load_self_extension_tasks(db::Database& db);
void save_self_extension_tasks(db::Database& db, const std::vector<SelfExtensionTask>& tasks);
std::vector<SelfExtensionAttempt> load_self_extension_log(db::Database& db);
std::vector<ProofRecord> load_proof_records(db::Database& db);
void append_self_extension_attempt(db::Database& db, const SelfExtensionAttempt& attempt);
void save_proof_record(db::Database& db, const ProofRecord& record);
void forget_capability_gap_sighting(db::Database& db, const std::string& fingerprint);

nlohmann::json attempt_json(const SelfExtensionAttempt& attempt);
nlohmann::json proof_json(const ProofRecord& record);
nlohmann::json task_json(const SelfExtensionTask& task);

// Prints "[self_extension] <line>" and stores it as a progress event of the newest chat
// conversation; a blank line does nothing.
void report_self_extension_step(db::Database& db, std::string_view line);

// Counts the attempt on its job (a second failure blocks it), forgets the gap's sightings once a
// tool is in place, logs and reports the attempt; `label` is "BUILT" or "IMPROVED".
SelfExtensionAttempt finish_attempt(db::Database& db, SelfExtensionAttempt attempt, std::string_view label);

}  // namespace sivo::self_extension
