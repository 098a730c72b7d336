// Records that several stores keep and several route families show, with the one JSON form each
// is shown in: a skill, a stored connection, the helper-trial ledger's forms, the reusable-asset
// filter of a project library, a swarm job with the table of known pipelines, and a scheduled
// task. Every view is a JSON value, so its keys are written in ascending order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace sivo::db {

// One skill of the skill store.
struct Skill {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> triggers;
  std::optional<std::string> pipeline;
  bool enabled = true;
  bool builtin = false;
  std::vector<std::string> steps;
  uint32_t usage_count = 0;
  float success_rate = 0;
  std::optional<std::string> source_url;
  std::optional<std::string> source_type;
  std::optional<std::string> import_status;
  std::optional<std::string> trust_level;
  std::string lifecycle_state;  // empty means "active"
  uint32_t view_count = 0;
  uint32_t patch_count = 0;
};

// The skill's 18 keys in their order; a missing optional text is null, a non-finite success rate
// null, an empty lifecycle state "active".
nlohmann::ordered_json skill_to_json(const Skill& skill);
// The document a `skills` row stores: those keys, in that order, as compact JSON.
std::string skill_document_text(const Skill& skill);

// The 12 keys of a stored connection, each copied as stored (a stored null stays null) or set to
// its default; the two time defaults are the clock's now. Other stored keys are not shown.
nlohmann::json connection_to_json(const nlohmann::json& stored, const Clock& clock);

// Classes of work a helper is tried on; the value is the position in this order.
enum class HelperKind : uint8_t { Router, Tools, Agentic, Memory };
enum class TrialVerdict : uint8_t { EarnsItsPlace, DoesNotEarnItsPlace, Inconclusive };

std::string_view helper_kind_name(HelperKind work_class);
std::string_view verdict_name(TrialVerdict verdict);
// The verdict of exactly that name; nothing for any other text.
std::optional<TrialVerdict> parse_verdict_name(std::string_view name);

struct LanguagePilot {
  std::string helper;
  std::vector<std::string> languages;
  uint32_t tasks_measured = 0;
  uint32_t baseline_successes = 0;
  uint32_t pilot_successes = 0;
  uint64_t recorded_at = 0;  // Unix seconds
};

nlohmann::json serialize_language_pilot(const LanguagePilot& pilot);

// One entry of the helper-trial ledger; the work class is kept as the text it was recorded with.
struct LedgerEntry {
  std::string work_class;
  TrialVerdict verdict = TrialVerdict::Inconclusive;
  std::string reason;
  std::string held_out_set_id;
  uint64_t recorded_at = 0;  // Unix seconds
  std::string helper;        // the helper's name
  nlohmann::json trial;      // the trial as stored, kept so that a rewrite of the ledger loses nothing
};

// The view of each entry whose work-class text is exactly the class's name, in ledger order.
std::vector<nlohmann::json> ledger_entries_for_work_class(const std::vector<LedgerEntry>& entries,
                                                          HelperKind work_class);

// The assets of a project library that may be reused: all but those whose `reusable` member is
// the JSON boolean false (a missing key, null, a string or a number keep the asset), in order.
// Anything but an array holds no assets.
nlohmann::json skip_unreusable_assets(const nlohmann::json& assets);

// One step of a swarm pipeline: the role whose prompt runs it, an optional note and a flag.
struct SwarmStep {
  std::string role;
  std::optional<std::string> note;
  bool flag = false;
};

struct SwarmPipeline {
  std::string name;
  std::vector<SwarmStep> steps;
  int32_t number = 0;
};

struct SwarmEvent {
  std::string agent;
  std::string event_type;
  std::string data;
  std::string timestamp;  // decimal Unix seconds
};

struct SwarmJob {
  int64_t id = 0;
  std::string pipeline;
  std::string prompt;
  std::string status;
  uint64_t current_step = 0;
  uint32_t fix_cycles = 0;
  std::string created_at;  // decimal Unix seconds
  std::vector<SwarmEvent> events;
  // The account the job works for: only it (and the device's owner) sees the job. Files written
  // before jobs carried an account hold the owner's jobs.
  int64_t account_id = 1;
};

// A fresh copy of the five known pipelines, in their fixed order.
std::vector<SwarmPipeline> swarm_pipelines();

// The job's eight keys, `goal` and `description` (both the prompt) and `total_steps`: the step
// count of the pipeline of exactly that name, 0 when there is none.
nlohmann::json serialize_swarm_job(const SwarmJob& job);

// The stored form of a job in the swarm job file: exactly its nine members.
nlohmann::json swarm_job_to_json(const SwarmJob& job);
// A job from its stored form; nothing unless every member is present with its type ("account_id"
// may be missing: the owner's).
std::optional<SwarmJob> swarm_job_from_json(const nlohmann::json& value);

// The 14 keys the task screens read, with defaults for missing keys and the derived goal mode,
// kind, tags and status ("missed" for a never-run one-time task due more than an hour ago).
nlohmann::json scheduled_task_to_json(nlohmann::json task, const Clock& clock);

}  // namespace sivo::db
