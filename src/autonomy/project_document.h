// The long-horizon project document (the `data` of an autonomy project row) and the rules over it
// that need no database: its default sections and the filler that keeps a document complete, the
// built-in foundation project, the seed tasks of a new project, the task insert's reading of its
// input, the feature checklist and its guard against weakening, the current phase, the tick's
// ledger and summary, the milestone prompt and the judge's verdict. Pure functions of JSON values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sivo::autonomy {

// The built-in project's id for an account: the owner keeps the plain id, every other account one
// of its own ("sivo-autonomy-foundation-<account>"), since project ids are unique across accounts.
inline constexpr std::string_view kFoundationProjectId = "sivo-autonomy-foundation";
std::string foundation_project_id(int64_t account);
bool is_foundation_project_id(std::string_view id);

nlohmann::json default_quality_gates();
nlohmann::json default_atomic_task_policy();
nlohmann::json default_engine_scale_contract();
nlohmann::json default_style_contract();
nlohmann::json default_resume_packet();
// The given value when there is one, else a fresh default style contract.
nlohmann::json style_contract_or_default(const nlohmann::json* given);
// The given value when there is one, else the default gates.
nlohmann::json quality_gates_or_default(const nlohmann::json* given);

// Makes the document complete (an object with every default gate, each gate id once, and the
// policy, scale contract and resume packet sections); true when it changed anything.
bool ensure_project_document_sections(nlohmann::json& document);

// Whether the project's mission says it is one milestone of a larger project.
bool is_milestone_mission(const nlohmann::json& project);

// The short form of a mission that phases, seed tasks and a nameless project's name carry: its
// first 240 characters, trimmed. The whole mission is kept once, in the project's `mission`; a
// copy in every phase and task made a 60 KB goal a row of half a megabyte.
std::string mission_hint(std::string_view mission);

// The seven phases and three gates of a new mission.
nlohmann::json default_mission_phases(std::string_view mission);
nlohmann::json default_mission_gates();

// The built-in project's row for an account, and its baseline episode (summary, data).
nlohmann::json foundation_project_row(int64_t account);
nlohmann::json foundation_style_contract();
std::string foundation_baseline_summary();
nlohmann::json foundation_baseline_data();

// The seed tasks of a project (task input objects, see `read_task_input`).
std::vector<nlohmann::json> build_seed_tasks(std::string_view project_id, const nlohmann::json& phases,
                                             std::string_view mission);

// A task input read by the insert's rules: title (else name) required, phase_id (else phase), id
// (generated "task_<project>_<fnv1a64(project:phase:title)>" when blank), status, priority clamped to
// 0..999, acceptance (else acceptance_criteria), evidence, attempts, last_result, data.
struct TaskInput {
  std::string id;
  std::string phase_id;
  std::string title;
  std::string status;
  int64_t priority = 50;
  nlohmann::json acceptance;
  nlohmann::json evidence;
  int64_t attempts = 0;
  std::string last_result;
  nlohmann::json data;
};
Result<TaskInput> read_task_input(std::string_view project_id, const nlohmann::json& input);

// Feature checklist items {id, description, status} with status "pass", "fail" or "todo".
nlohmann::json summarize_feature_item(std::string_view id, std::string_view description,
                                      std::string_view status);
nlohmann::json normalize_feature_checklist(const nlohmann::json& value);
// The merged list, or the refusal "feature checklist guard blocked weakening: ...".
Result<nlohmann::json> guard_feature_checklist(const nlohmann::json& existing, const nlohmann::json& proposed);
// Rebuilds the row's `data.feature_progress_checklist` from its tasks (or phases) through the guard;
// true when it changed.
bool refresh_feature_progress_checklist(nlohmann::json& project, const nlohmann::json& tasks);
std::optional<nlohmann::json> next_open_checklist_item(const nlohmann::json& checklist);
bool checklist_all_pass(const nlohmann::json& checklist);

// The first task whose status is "in_progress", "pending" or "blocked"; {} when none.
nlohmann::json next_resumable_task(const nlohmann::json& tasks);

struct AutonomyPhase {
  std::string id;
  std::string name;
  std::vector<std::string> acceptance;
};
AutonomyPhase current_autonomy_phase(const nlohmann::json& project);
// The phase after `phase_id` in the document's phases; none after the last one or when absent.
std::optional<nlohmann::json> phase_after(const nlohmann::json& phases, std::string_view phase_id);

// The tick's ledger counters from the previous ledger.
struct TickLedger {
  int64_t tick_count = 1;
  int64_t phase_entered_tick = 1;
  int64_t ticks_in_phase = 1;
};
TickLedger next_tick_ledger(const nlohmann::json& previous_ledger, std::string_view phase_id);
inline constexpr int64_t kStuckTicks = 10;
std::string tick_summary(const TickLedger& ledger, std::string_view name, std::string_view phase_name,
                         std::string_view task_title, std::string_view next_action,
                         std::string_view acceptance_focus);

// The operator prompt of a milestone attempt (`attempt` counted from 1; `last_failure` the summary
// of the newest failed attempt on it, empty when none).
std::string milestone_prompt(std::string_view mission, std::string_view milestone, const std::vector<std::string>& acceptance,
                             uint64_t attempt, std::string_view last_failure);
inline constexpr uint64_t kMaxMilestoneAttempts = 8;

// Whether the judge's reply accepts the phase: it begins with YES (or its first word is YES), or
// it holds YES and none of NO, NOT and INCOMPLETE.
bool judge_accepts(std::string_view reply);

// At most `limit` lines "- " + summary (its first 220 characters), one per event in order, skipping
// the bookkeeping kinds (daemon_checkpoint, phase_advanced, mission_complete) and events whose
// text "summary" is missing or blank.
std::vector<std::string> mission_note_lines(const nlohmann::json& events, size_t limit);

}  // namespace sivo::autonomy
