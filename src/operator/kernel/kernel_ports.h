// KernelPorts: everything the agent kernel reaches outside itself: the model call, the one tool
// executor, the page check of a finished artifact, the run's events, and the node's stores (one
// RunRecords) for what a run reads back and the records an ending leaves. The build fills it from the
// operator's services and the node's stores; tests put stand-ins in it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/checks/auto_checks.h"
#include "operator/gates/page_verdict.h"
#include "operator/gates/target_artifact_check.h"
#include "operator/kernel/build_steerer.h"
#include "operator/kernel/completion_review.h"
#include "operator/kernel/developer_evidence.h"
#include "operator/kernel/nonweb_ship.h"
#include "operator/kernel/run_records.h"
#include "operator/kernel/ship_gate_verdict.h"
#include "operator/kernel/site_design.h"
#include "operator/kernel/test_first.h"
#include "operator/kernel/transcript_compaction.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/learning_store.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

using PageCheckVerdict = gates::PageCheckVerdict;

// The record of a finished kernel run (the op_run_finished event is made of it).
struct KernelRunRecord {
  std::string status;
  std::string summary;
  uint32_t turns = 0;
  std::optional<std::string> last_failure;
  std::vector<std::string> files_changed;
  std::optional<nlohmann::json> contract;  // the contract ledger's summary, while it is active
};

struct KernelPorts {
  // One model call with the kernel's request body: the provider's reply, or the failure text
  // ("build cancelled by the user" when the run was cancelled). The kernel retries transient
  // failures itself.
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(const nlohmann::json& body)> call_model;
  // One tool call through the executor, as the given run (the kernel hands each call a child of
  // its run, whose cancel is the call's kill switch): the result text.
  std::function<boost::asio::awaitable<std::string>(std::shared_ptr<RunContext> call_run, std::string tool,
                                                    nlohmann::json args)>
      execute_tool;
  // The page check of a finished page for the request; empty: no checker is installed.
  std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page, std::string request)>
      check_page;
  // The automatic checks over files the run wrote (CSS, JSON, scripts, shell, the inline scripts
  // of pages): whether they all parse. Empty: the written sources are not checked at completion.
  std::function<boost::asio::awaitable<checks::SourceParseVerdict>(std::vector<std::filesystem::path> files)>
      parse_written_sources;
  // Compiles one Python file the run wrote: the compile check's report ("Syntax OK" in it is a
  // pass). Empty: the check cannot run, which counts as a failure of the file.
  std::function<boost::asio::awaitable<std::string>(std::filesystem::path file)> compile_python;
  // Runs one Python file the run wrote with the given arguments, for at most five seconds: its
  // standard output when it ran to a clean end; nothing when it could not start, failed or ran
  // out of time. Empty: the output a request asks for is not asserted.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::filesystem::path file,
                                                                   std::vector<std::string> args)>
      run_python_file;
  // The code-task harness over a folder: its pass flag and report. Empty: the node has none, which
  // is noted "[infra-unavailable]" and never blocks completion.
  std::function<boost::asio::awaitable<std::pair<bool, std::string>>(std::filesystem::path folder)>
      code_task_harness;
  // The backend run check of a folder at completion: the failure text when a Node backend there
  // was booted and did not work; nothing when it worked, or there is none, or it could not run.
  // `full`: the project's page is also loaded in the browser against the server. Empty: no
  // backend check.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::filesystem::path folder, bool full)>
      backend_run_check;
  // The light backend check of the artifact's folder after a write there: whether a server was
  // found to run, whether it booted and answered, and the verifier's detail. Nothing when the
  // folder holds no Node project or the verifier could not start. Empty: the look after a write
  // boots no backend.
  std::function<boost::asio::awaitable<std::optional<BackendEvidence>>(std::filesystem::path folder)>
      backend_evidence;
  // The vision model's review of a page's screenshot for the request: its advice, nothing when it
  // has none or cannot look. Empty: no visual review after a write.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::filesystem::path shot,
                                                                   std::string request)>
      review_screenshot;
  // The finished-artifact battery's own checks at completion (each empty: that check cannot run
  // here, which never refuses): the render floor of a page, the play probe of a keyboard game, the
  // automatic code check of a file that is no page, and one run of a finished script.
  std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page, bool expects_canvas)>
      render_page;
  std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page)> play_page;
  // The behaviour probe of a finished page that is no keyboard game: its core feature works when
  // tried like a first-time user would.
  std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page, std::string request)>
      behaviour_page;
  // The behaviour verifier over a page that carries its own behaviour hooks (__sivoSelfTest,
  // __sivoState, __sivoActions); empty: such a page is judged by the page check alone.
  std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page, bool is_game)>
      check_behaviour;
  // A game that the page build plays and repairs after the kernel: when completion is claimed it
  // is judged by the page check, and its play is left to those rounds (a drive here would refuse
  // what their repairs mend, and the run would never reach them).
  bool game_played_after = false;
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::filesystem::path file)>
      code_check_file;
  std::function<boost::asio::awaitable<std::optional<gates::ScriptRunOutcome>>(gates::ScriptRunRequest run)>
      run_script;
  // The finished page driven in a browser against the test-first acceptance properties; empty:
  // no verifier, which notes the check as skipped and never refuses.
  std::function<boost::asio::awaitable<AcceptanceVerdict>(AcceptanceDrive drive)> run_acceptance_verifier;
  // The lane port that serves the model, starting from the caller's port; the failure text when
  // no lane serves it (the run then ends without trying another model). Empty: the caller's port.
  std::function<boost::asio::awaitable<Result<uint16_t>>(std::string model, uint16_t port)>
      resolve_model_port;
  // The context size the lane at the port reports, 0 when unknown; optional.
  std::function<boost::asio::awaitable<uint32_t>(uint16_t port)> lane_context_slots;
  // Saves the current content of the paths with the node's undo before the run writes: one line
  // ("Undo snapshot saved ...", or a warning beginning "Undo snapshot warning:"), none when nothing
  // was asked. Empty: no snapshot is taken at set-up.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::vector<std::string> paths)>
      take_undo_snapshot;
  // The node's stores as the run sees them: its plan, checkpoint, memories, lessons, inbox,
  // evidence, events and incidents (the base keeps and recalls nothing).
  std::shared_ptr<RunRecords> records = std::make_shared<RunRecords>();
  // The current task's run-notes file: an interrupted run's plan is taken from it, and a planned
  // step list is noted in it. None: the run keeps no notes.
  std::optional<std::filesystem::path> run_notes_file;
  // One line of the device's current state (idle, hot, offline and the like); empty or nothing:
  // no situation line in the goal.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> world_sense;
  // A desktop run's first look at the desktop for the request, before the model is asked (the
  // active window, a capture, a survey of the machine, a dialog in the way cleared): the message
  // of what it saw. Empty: no look.
  std::function<boost::asio::awaitable<std::string>(std::string request)> desktop_observation;
  // True while a chat reply holds the model (a paused call waits for it); optional.
  std::function<bool()> interactive_reply_pending;
  // True while the work broker asks this run to yield to a chat reply; the kernel then waits at
  // the next step boundary (slices of SIVO_BROKER_PAUSE_SLICE_MS, 250, at most 120); optional.
  std::function<bool()> should_yield;
  // The node's local data folder, where each turn's request shape is traced (prefix_trace.log);
  // empty: no trace.
  std::filesystem::path local_data_dir;
  // Where incident traces go (the "incidents" folder of the data folder); empty: no traces.
  std::filesystem::path incidents_dir;
  // The lane's window and the chat's context mode the compaction budget reads when no setting
  // names one; optional (none: no window reported, the automatic mode).
  std::function<CompactionBudgetSource()> compaction_source;
  // The syntax check and the runs of a deliverable that is not a page, for the goal, each run a
  // child in the shell sandbox under its limit. Empty: nothing can check it, and a stalled run is
  // never shipped on its runs.
  std::function<boost::asio::awaitable<NonwebRuns>(std::filesystem::path deliverable, std::string goal)>
      run_nonweb_checks;
  // The opt-in git checkpoint of a finished "done" run's files, for the goal: the sentence the
  // closing text gets (empty when there is none). Empty: no checkpoints.
  std::function<boost::asio::awaitable<std::string>(std::string goal, std::vector<std::string> files)>
      git_checkpoint;
  // The agentic reviewer's second opinion on a completion the gates let through (asked only with
  // SIVO_AGENTIC_KERNEL_STEER on). Empty: no reviewer.
  std::function<boost::asio::awaitable<CompletionReviewVerdict>(CompletionReviewInput)> review_completion;
  // The build steerer's one suggestion for a stalled run whose artifact does not render clean
  // (asked unless SIVO_AGENTIC_STEER turns it off). Empty: no steerer.
  std::function<boost::asio::awaitable<std::optional<SteerSuggestion>>(SteerInput)> steer_build;
  // The ship gate's browser checks of a finished page (the behaviour verdict, the look of a plain
  // page, the last play-test of a game); each empty: that check is passed over.
  ShipGatePorts ship_checks;
  // The image search and the GET that downloads a page's photographs before its first turn. None:
  // a page's design names no photographs.
  std::optional<SiteImageSource> site_images;
  const Env* env = nullptr;                       // none: the process's
  const Clock* clock = &SystemClock::instance();  // the node's clock (a test's ManualClock)
  // When the node last reported an artifact goal that reached the kernel without a locked path, in
  // Unix seconds (0: never); the node's operator state owns it, so its report window is per node.
  // None: every such goal is reported.
  std::atomic<int64_t>* routing_defect_reported_at = nullptr;
  // The deadline of one tool call when the builder sets its own; none: the kernel's setting.
  std::optional<std::chrono::milliseconds> tool_deadline;
};

}  // namespace sivo::operator_::kernel
