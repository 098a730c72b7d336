// Long-horizon autonomy projects of one account: the built-in foundation project, creation, queued
// tasks, checkpoints and the resume packet, the evidence gates of the resume harness and of
// verify-gates, the daemon's tick, the milestone worker's choice and record, and the phase
// evaluator. Every change of a project row is a read-modify-write of the fresh row under that
// project's lock (`update_project`), so two writers never move a phase back or twice. Blocking:
// call from blocking work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "autonomy/evidence_gate.h"
#include "autonomy/project_document.h"
#include "core/env.h"
#include "core/keyed_locks.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "db/database.h"

namespace sivo::autonomy {

// One lock per (account, project id), held while the project's row is read, changed and stored.
using ProjectLocks = KeyedLocks<std::pair<int64_t, std::string>, std::recursive_mutex>;

struct ProjectServices {
  db::Database& db;
  RequestContext ctx;  // the account every read and write is for
  const Clock& clock;
  const Env& env;
  ProjectLocks& locks;  // the node's (AppState::project_locks)
};

// The account's project row of that id (fresh from the store), or none.
std::optional<nlohmann::json> find_project(const ProjectServices& s, std::string_view id);
// Reads the fresh row under the project's lock, lets `change` edit it and stores it when `change`
// returns true. False when the project is not the account's or the store refused the write.
bool update_project(const ProjectServices& s, std::string_view id, const std::function<bool(nlohmann::json&)>& change);

void ensure_autonomy_foundation_project(const ProjectServices& s);
void backfill_project_documents(const ProjectServices& s);
nlohmann::json long_horizon_state_summary(const ProjectServices& s);

Result<std::string> insert_autonomy_project_task(const ProjectServices& s, std::string_view project_id,
                                                 const nlohmann::json& input);
void seed_project_tasks_if_empty(const ProjectServices& s, std::string_view project_id, const nlohmann::json& phases,
                                 std::string_view mission);

// The route answers (always objects with "ok").
nlohmann::json create_autonomy_project(const ProjectServices& s, const nlohmann::json& body);
nlohmann::json queue_project_task(const ProjectServices& s, std::string_view project_id, const nlohmann::json& body);
nlohmann::json record_project_checkpoint(const ProjectServices& s, std::string_view project_id,
                                         const nlohmann::json& body);
nlohmann::json project_episodes_answer(const ProjectServices& s, std::string_view project_id);
nlohmann::json project_tasks_answer(const ProjectServices& s, std::string_view project_id);
nlohmann::json project_list_answer(const ProjectServices& s);

std::optional<nlohmann::json> refresh_resume_packet(const ProjectServices& s, std::string_view project_id,
                                                    std::string_view source,
                                                    const std::optional<std::string>& episode_id,
                                                    std::string_view summary, const nlohmann::json* next_task,
                                                    const nlohmann::json& evidence);

// The folder where a project works: the first path word of the mission that lies inside the
// missions or projects folder, else `<missions folder>/<project id>`. Never created here.
std::filesystem::path missions_folder(const Env& env);
std::filesystem::path project_workspace_folder(const Env& env, std::string_view project_id, std::string_view mission);
// Mentions resolved inside the missions or projects folder ("~/" under the home folder, a relative
// one inside `workspace` when given); anything else, the folders themselves and a ".." refused.
PathScreen project_path_screen(const Env& env, std::optional<std::filesystem::path> workspace = std::nullopt);

// The resume answer. With a runner (the POST) the harness runs the evidence gate of the first
// open checklist item and records its verdict; without one (the GET) nothing runs or changes but
// the checklist refresh and the document's missing sections.
nlohmann::json project_resume_answer(const ProjectServices& s, std::string_view project_id, const CheckRunner* run);
// The page the resume answer's smoke check renders: the first artifact that exists and whose path,
// lower-cased, ends ".html"; none when the harness found no such file (or ran nothing).
std::optional<std::filesystem::path> resume_page_to_render(const nlohmann::json& answer);
// The render's verdict written into the answer's smoke result: {checked: true, path, passed,
// problem} with `problem` the failure text or null.
void record_resume_render(nlohmann::json& answer, const std::filesystem::path& page,
                          const std::optional<std::string>& problem);
nlohmann::json verify_project_gates(const ProjectServices& s, std::string_view project_id, const CheckRunner& run);

// One long-horizon tick of the account's active project: a checkpoint episode, the ledger, the
// resume packet. `last_run` is the project key's last tick (the daemon's task_last_run), an
// unforced tick runs only 600 s after it. {episode_id, phase_id, project_id, summary, tick_count}.
std::string tick_key(std::string_view project_id);
std::optional<nlohmann::json> active_project_for_tick(const ProjectServices& s);
std::optional<nlohmann::json> run_long_horizon_tick(const ProjectServices& s, bool force,
                                                    const std::function<std::optional<uint64_t>(const std::string&)>& last_run);

// Missions whose text is itself a milestone prompt are archived; how many.
size_t retire_milestone_missions(const ProjectServices& s);
// The project the daemon may drive with operator runs.
std::optional<nlohmann::json> select_autonomy_execution_project(const ProjectServices& s);

// A milestone attempt about to be queued: its counter already taken.
struct MilestoneAttempt {
  std::string project_id;
  std::string project_name;
  std::string phase_id;
  std::string milestone;
  std::string prompt;
  std::filesystem::path workspace;
  uint64_t attempt = 1;
};
std::optional<MilestoneAttempt> take_milestone_attempt(const ProjectServices& s);
// How an attempt's run ended: its final text, its iterations and the files it changed.
struct MilestoneRunOutcome {
  std::string final_text;
  uint32_t iterations = 0;
  std::vector<std::string> files_changed;
};
// The outcome a finished operator job recorded as its last event's data (the run's result
// object); a text that is not one is the final text itself.
MilestoneRunOutcome milestone_run_outcome(std::string_view last_event_data);
// Records how the attempt's run ended: the attempt episode and the resume packet.
void record_milestone_attempt(const ProjectServices& s, const MilestoneAttempt& attempt, std::string_view status,
                              const MilestoneRunOutcome& run);

// The phase evaluator: disk and runtime checks, then (only when those prove nothing) the judge on
// the episodes' evidence; advances the project by at most one phase. The judge answers the
// system and user texts (none when the call failed); `notify` gets a finished mission's text.
using PhaseJudge = std::function<std::optional<std::string>(const std::string& system, const std::string& user)>;
void evaluate_autonomy_phase(const ProjectServices& s, const CheckRunner& run, const PhaseJudge& judge,
                             const std::function<void(const std::string&)>& notify);

}  // namespace sivo::autonomy
