// The standard pipeline of a code task: the run's isolated worktree, its project instructions,
// the run preparation (the blocking hooks),
// research, the plan and its plan file, the execute phase (through the services table), the
// mapping of its outcome, the output checks, the final gates (the written files read by their
// own language, the project's own tests at the close), the worktree's evidence and lifecycle, the
// final report and the completion contract. Every way out, a cancel included, passes the worktree
// end handling, so no worktree or branch of a finished or cancelled run is left behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "operator/entry/operator_run.h"
#include "operator/pipeline_steps/shell_result.h"
#include "operator/pipeline_steps/step_callables.h"
#include "operator/pipeline_steps/worktree_isolation.h"
#include "operator/run/execute_hand_off.h"
#include "operator/run/run_skills.h"
#include "operator/run/starter_breakdown.h"
#include "operator/run/worktree_lifecycle.h"
#include "operator/verify/site_finalize.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

// The run's own notes folder and the caches its tools leave (bytecode, dependencies): never a
// change the run reports.
bool is_run_side_file(std::string_view path);

// The run takes the code pipeline (research, the execute phase, the final gates): code work that
// makes no standalone deliverable.
bool takes_code_pipeline(const DispatchFacts& facts);

// A request no earlier road took that makes no web page: it names outputs and none is a page, or
// the request read says it makes a document, a program or a service; and its words speak of no web
// page either (a read that did not come keeps "a landing page with app.js" a page). Such a run is
// researched, planned and carried out by the same pipeline as a code task; a page, a game, a
// picture, work on this computer or a request read as none of these goes on to the page builders
// and the kernel.
bool makes_no_page(std::string_view request, const std::vector<std::string>& named_outputs, const RequestRead& read);

// The plan of a code task: inspect, make the smallest edit, and run the project's own test
// command when there is one.
std::string code_task_plan(const std::optional<std::string>& test_display);

// The completion contract of a run that says "done": a requested file the run did not write and
// that is not in the build folder makes the run "incomplete" (the final text is never written
// into it). A run `read` as changing no files requests none. Returns the missing files.
std::vector<std::string> apply_completion_contract(std::string_view task,
                                                   const std::filesystem::path& build_dir,
                                                   PipelineState& state, const RequestRead& read);

// The run's closing text handed over: when the run opened web addresses and the most recent one
// does not occur in the text, the text begins "Open: " with that address and a blank line.
std::string with_open_line(std::string text, const std::vector<std::string>& visited);

boost::asio::awaitable<OperatorResult> code_pipeline_route(server::AppState& state,
                                                           const OperatorServices& services, Run& run);

// The cargo gate at the close of a checkpointed run that changed Rust sources: a compile failure
// makes the run "error" with the latest step patch for its repair, and the work is kept; cargo
// that cannot run, or fails on the machine rather than the code, changes nothing.
boost::asio::awaitable<void> final_cargo_gate(const OperatorServices& services,
                                              const std::optional<pipeline_steps::CodeWorktreeIsolation>& iso,
                                              const pipeline_steps::EventSink& emit, PipelineState& st);

// A task's saved checkpoint a run resumes from: one with findings (its phase "research" when the
// row names none). Only a phase past research ("plan", "execute") lets the run skip research.
struct ResumedRun {
  std::string phase;
  std::string findings;
  std::string plan;
  std::string notes;
};
std::optional<ResumedRun> resumable_checkpoint(db::Database& db, const std::string& resume_key);

// The deliverables that need no repository research: research is replaced by a fixed hint for the
// plan and execute steps, told with its label. (Code tasks and work on the desktop keep their
// research step: its findings are what their plan and first look at the machine start from.)
struct PhaseHintFacts {
  bool makes_deliverable = false;
  bool clean_build_loop = false;  // the deliverable takes the whole-file-first artifact path
  bool creative_build = false;    // a deliverable the read says makes a game, image, video or 3D model
};
struct PhaseHint {
  std::string_view findings;
  std::string_view label;
};
// The hint of the first kind that applies, in the order whole-file, creative, other deliverable;
// none when the run's own research (or a saved run's findings) decides.
std::optional<PhaseHint> research_phase_hint(const PhaseHintFacts& facts);
// The hint of a small change of one file that is no code task nor work on the desktop, which needs
// no research either (a saved run's findings come first).
inline constexpr PhaseHint kSmallFileChangeHint{
    "Simple single-file edit - no research needed. In execute: call read_file ONCE on the target file to get its "
    "exact current contents, then make the change with edit_file (copy old_string verbatim from the read) or "
    "write_file. Do not re-read the same file repeatedly; make the edit and verify.",
    "Direct file edit - skipping research, going straight to the change."};

// What the plan choice reads of the run.
struct PlanChoiceFacts {
  bool code_task = true;           // the dispatch read the request as a code change
  bool asks_for_plan = false;      // the request asks for a plan (read for a code task only)
  bool small_file_change = false;  // `request_is_small_file_change` holds for the request
};

// The fixed plan of a small change of one file that is no code task.
inline constexpr std::string_view kSingleFileEditPlan =
    "Make the requested single-file edit directly, then verify the changed file.";

// The plan a pipeline run works to: a run that stopped inside its execute phase resumes the plan it
// saved there (its checklist marks say what was already done). A code task takes the code plan, or
// the model's when its request asks for one. Any other run (work on the desktop never comes here)
// takes the model's plan unless it is a small change of one file, and the single-file edit plan
// for that.
struct CodePlanChoice {
  std::string text;
  bool resumed = false;     // the saved plan ("Resuming the saved plan.")
  bool from_model = false;  // the plan phase writes it; `text` is empty
};
CodePlanChoice choose_code_plan(const std::optional<ResumedRun>& resumed,
                                const std::optional<std::string>& test_display,
                                const PlanChoiceFacts& facts = {});

// The count of what the request asks for: a numbered range's items (the named outputs that exist,
// or the changed files when it names none), else the named files the project did not have when
// the run began, each of which must exist now where the run worked (`outputs`, in the order of
// the named outputs). A shortfall makes the run "error" with its issue line.
void check_output_counts(const DispatchFacts& facts, const std::vector<std::filesystem::path>& outputs,
                         PipelineState& st);
// The checks of the files the request names as outputs, read where the run worked (a named file of
// the person's checkout is read in the run's worktree): a numbered range's page or a named output
// that exists but is not a file, or is empty when no empty file was asked for (pages first), and
// text the request demands word for word that no named output holds. Each makes the run "error"
// with its issue line.
void check_named_outputs(std::string_view task, const std::vector<std::filesystem::path>& outputs,
                         PipelineState& st, const std::vector<std::string>& pages = {});
// A named output as the run sees it: a path in the original project folder moved into the
// worktree's copy of it; a relative one taken from the project folder.
std::filesystem::path output_in_workspace(const std::string& named, const std::filesystem::path& project,
                                          const std::optional<pipeline_steps::CodeWorktreeIsolation>& iso);

// A code run whose execute pass changed no file gets one more pass with this note on its task:
// when the request asks for files or edits outputs that exist, the computer is not driven, and the
// run is younger than thirty days.
inline constexpr std::string_view kEmptyOutputRetryNote =
    "\n\n[the previous attempt created no files. create the required file(s) now: call write_file with the "
    "full contents, or run one bash printf/heredoc command. do not over-think it and do not capture the "
    "screen; "
    "stop once the file exists.]";
bool empty_output_retry_due(std::string_view task, bool edits_existing_output,
                            const std::vector<std::string>& files_changed, bool drives_computer,
                            std::chrono::steady_clock::duration since_start);

// The gate's failing tests read against the before-picture's: the ones the change broke and the
// ones that were failing before it, as one issue line.
std::string gate_failures_against_before(const std::set<std::string>& before,
                                         const std::set<std::string>& now);

// The op_run_card of a closing run: its status, the names of what it delivered and each check of
// the answer's report ("passed", "failed", "not_confirmed"; a delivered file without a check is
// "not_confirmed"), with the card's text; none when there is nothing to show. A check the run
// started on one of its pages that could not run (a site record without a verdict) stands on the
// card as "not_confirmed" under its kind, so the card never reads as if every page was checked.
std::optional<nlohmann::json> run_card_event(
    const std::string& status, const std::vector<std::string>& files,
    const std::optional<nlohmann::json>& report,
    const std::vector<verify::SiteFinalizeRecord>& site_records = {});

// The records of checks that could not run on one of `files` as it stands now: a record of an
// earlier version of a file (its size or time no longer the file's), or of a file not delivered,
// says nothing of what the run handed over.
std::vector<verify::SiteFinalizeRecord> unran_checks_of_delivered_files(
    std::vector<verify::SiteFinalizeRecord> records, const std::vector<std::string>& files);

// What a code run with a final report leaves to learn from beside its failure lesson: the session
// line ("Session learning [complexity=N] for task '...': report | changed: files | K iterations in
// Ss.").
std::string session_learning_line(std::string_view task, int complexity, std::string_view report,
                                  const std::vector<std::string>& files_changed, uint32_t iterations,
                                  int64_t elapsed_secs);
// The request's size as a learning weight: 1 small, 2 feature, 5 whole project, 2 unknown.
int learning_complexity(const RequestRead& read);

// A worktree of a run that ended without its end handling (dropped by a cancel or a throw): its
// delta is saved (named on `clock`, the node's) and it is removed with its branch.
void release_abandoned_worktree(const OperatorServices& services, RunContext& run, const Clock& clock);

// The honesty check at a worktree run's end: the output-file check of the final reply, with the
// strict artifact gate (SIVO_STRICT_ARTIFACT_GATE) as the run's environment sets it.
std::optional<std::string> worktree_honesty_verdict(std::string_view core, const RequestRead& read,
                                                    const Env& env, const PipelineState& state);

}  // namespace sivo::operator_
