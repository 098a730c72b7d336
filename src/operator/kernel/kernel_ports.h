// KernelPorts: everything the agent kernel reaches outside itself, one small interface per seam:
// the model call, the one tool executor, the page and browser checks, the code and script checks,
// the backend evidence, the lanes, the device around the run, the files' undo and git history,
// the reviewer and the steerer, the run's yield and pending flags, the ship gate's checks, and the
// node's stores (one RunRecords) for what a run reads back and the records an ending leaves. The
// build constructs the node's implementations (builder/node_kernel_ports.cpp); each plain base answers as
// a node without that check would, so a test overrides only what it looks at
// (operator/testing/scripted_kernel_ports.h).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/code_checks/auto_checks.h"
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
#include "operator/run_gates/page_verdict.h"
#include "operator/run_gates/target_artifact_check.h"

namespace sivo::operator_::kernel {

using PageCheckVerdict = run_gates::PageCheckVerdict;

// The record of a finished kernel run (the op_run_finished event is made of it).
struct KernelRunRecord {
  std::string status;
  std::string summary;
  uint32_t turns = 0;
  std::optional<std::string> last_failure;
  std::vector<std::string> files_changed;
  std::optional<nlohmann::json> contract;  // the contract ledger's summary, while it is active
  // What the run worked on: its goal as the run cleaned it, which the record's report names.
  std::string request;
};

// The model call.
class KernelModel {
 public:
  virtual ~KernelModel() = default;
  // One model call with the kernel's request body: the provider's reply, or the failure text
  // ("build cancelled by the user" when the run was cancelled). The kernel retries transient
  // failures itself.
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
};

// The one tool executor.
class KernelTools {
 public:
  virtual ~KernelTools() = default;
  // One tool call as the given run (the kernel hands each call a child of its run, whose cancel
  // is the call's kill switch): the result text.
  virtual boost::asio::awaitable<std::string> execute_tool(std::shared_ptr<RunContext> call_run,
                                                           std::string tool, nlohmann::json args) = 0;
  // An image, video or studio call of a page build: the asset (the studio's saved models) placed
  // beside the entry page `entry` and the model told the relative path to reference. The plain one
  // has no placement and refuses.
  virtual boost::asio::awaitable<std::string> execute_build_media_tool(std::shared_ptr<RunContext> call_run,
                                                                       std::string tool, nlohmann::json args,
                                                                       std::filesystem::path entry);
};

// The page and browser checks of the artifact. A check whose `has_` answers false is one this
// node does not have; the kernel then takes the road it takes without it.
class PageVerifiers {
 public:
  virtual ~PageVerifiers() = default;
  // The page check of a finished page for the request.
  virtual bool has_page_check() const { return false; }
  virtual boost::asio::awaitable<PageCheckVerdict> check_page(std::filesystem::path page,
                                                              std::string request);
  // The finished-artifact battery's render floor of a page (a check that did not run without it).
  virtual bool has_render() const { return false; }
  virtual boost::asio::awaitable<PageCheckVerdict> render_page(std::filesystem::path page,
                                                               bool expects_canvas);
  // The play probe of a keyboard game (a check that did not run without it).
  virtual bool has_play() const { return false; }
  virtual boost::asio::awaitable<PageCheckVerdict> play_page(std::filesystem::path page);
  // The behaviour probe of a finished page that is no keyboard game: its core feature works when
  // tried like a first-time user would (a check that did not run without it).
  virtual bool has_behavior_probe() const { return false; }
  virtual boost::asio::awaitable<PageCheckVerdict> behavior_page(std::filesystem::path page,
                                                                  std::string request);
  // The behaviour verifier over a page that carries its own behaviour hooks (__sivoSelfTest,
  // __sivoState, __sivoActions); without it such a page is judged by the page check alone.
  virtual bool has_behavior_hooks() const { return false; }
  virtual boost::asio::awaitable<PageCheckVerdict> check_behavior(std::filesystem::path page, bool is_game);
  // The vision model's review of a page's screenshot for the request: its advice, nothing when it
  // has none or cannot look (the plain one: no visual review after a write).
  virtual boost::asio::awaitable<std::optional<std::string>> review_screenshot(std::filesystem::path shot,
                                                                               std::string request);
  // The finished page driven in a browser against the test-first acceptance properties; the plain
  // one has no verifier ("no browser verifier on this node"), which notes the check as skipped
  // and never refuses.
  virtual boost::asio::awaitable<AcceptanceVerdict> run_acceptance_verifier(AcceptanceDrive drive);
};

// The code and script checks of what the run wrote. Each plain answer is the check that cannot
// run here.
class CodeChecks {
 public:
  virtual ~CodeChecks() = default;
  // The automatic checks over files the run wrote (CSS, JSON, scripts, shell, the inline scripts
  // of pages): whether they all parse. The plain one has nothing to check.
  virtual boost::asio::awaitable<code_checks::SourceParseVerdict> parse_written_sources(
      std::vector<std::filesystem::path> files);
  // Compiles one Python file the run wrote: the compile check's report ("Syntax OK" in it is a
  // pass). The plain one cannot, which counts as a failure of the file.
  virtual boost::asio::awaitable<std::string> compile_python(std::filesystem::path file);
  // Runs one Python file the run wrote with the given arguments, for at most five seconds: its
  // standard output when it ran to a clean end; nothing when it could not start, failed or ran
  // out of time (the plain one: the output a request asks for is not asserted).
  virtual boost::asio::awaitable<std::optional<std::string>> run_python_file(std::filesystem::path file,
                                                                             std::vector<std::string> args);
  // The code-task harness over a folder: its pass flag and report. The plain one is a node without
  // one, noted "[infra-unavailable]".
  virtual boost::asio::awaitable<std::pair<bool, std::string>> code_task_harness(
      std::filesystem::path folder);
  // The automatic code check of a file that is no page: its failure report, nothing when it
  // passed or no checker applies. Without it the written file earns no code-check level.
  virtual bool has_code_check() const { return false; }
  virtual boost::asio::awaitable<std::optional<std::string>> code_check_file(std::filesystem::path file);
  // One run of a finished script; nothing when it could not start (the plain one: never).
  virtual boost::asio::awaitable<std::optional<run_gates::ScriptRunOutcome>> run_script(
      run_gates::ScriptRunRequest run);
  // The syntax check and the runs of a deliverable that is not a page, for the goal, each run a
  // child in the shell sandbox under its limit. Nothing: nothing can check it here, and a stalled
  // run is never shipped on its runs (the plain one).
  virtual boost::asio::awaitable<std::optional<NonwebRuns>> run_nonweb_checks(
      std::filesystem::path deliverable, std::string goal);
};

// The backend checks of a Node project beside the artifact.
class BackendChecks {
 public:
  virtual ~BackendChecks() = default;
  // The run check of a folder at completion: the failure text when a Node backend there was
  // booted and did not work; nothing when it worked, or there is none, or it could not run (the
  // plain one). `full`: the project's page is also loaded in the browser against the server.
  virtual boost::asio::awaitable<std::optional<std::string>> backend_run_check(std::filesystem::path folder,
                                                                               bool full);
  // The light check of the artifact's folder after a write there: whether a server was found to
  // run, whether it booted and answered, and the verifier's detail. Nothing when the folder holds
  // no Node project or the verifier could not start. Without it the look after a write boots no
  // backend.
  virtual bool has_backend_evidence() const { return false; }
  virtual boost::asio::awaitable<std::optional<BackendEvidence>> backend_evidence(
      std::filesystem::path folder);
};

// The lanes that serve the run's model.
class KernelLanes {
 public:
  virtual ~KernelLanes() = default;
  // The lane port that serves the model, starting from the caller's port; the failure text when
  // no lane serves it (the run then ends without trying another model). The plain one: the
  // caller's port.
  virtual boost::asio::awaitable<Result<uint16_t>> resolve_model_port(std::string model, uint16_t port);
  // The context size the lane at the port reports, 0 when unknown (the plain one).
  virtual boost::asio::awaitable<uint32_t> lane_context_slots(uint16_t port);
  // The lane's window and the chat's context mode the compaction budget reads when no setting
  // names one (the plain one: no window reported, the automatic mode).
  virtual CompactionBudgetSource compaction_source();
};

// The device around the run.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  // One line of the device's current state (idle, hot, offline and the like); nothing or empty:
  // no situation line in the goal (the plain one).
  virtual boost::asio::awaitable<std::optional<std::string>> world_sense();
  // A desktop run's first look at the desktop for the request, before the model is asked (the
  // active window, a capture, a survey of the machine, a dialog in the way cleared): the message
  // of what it saw; empty: no look (the plain one).
  virtual boost::asio::awaitable<std::string> desktop_observation(std::string request);
  // A desktop run's turn that the screen alone decides (a file dialog in front to fill): the reply
  // that carries its one tool call in place of the model's; nothing: the model is asked (the plain
  // one).
  virtual boost::asio::awaitable<std::optional<nlohmann::json>> desktop_fast_reply(std::string request,
                                                                                   uint32_t iteration);
  // A desktop run's own call about to run (a click, key, typing and the like): the call to run in
  // its place and why (a dialog in front, a menu row that does not serve the request, a key with
  // nothing to act on, the same click again without effect), or nothing: the call runs (the plain
  // one).
  struct CallInstead {
    std::string tool;
    nlohmann::json args;
    std::string message;
  };
  virtual boost::asio::awaitable<std::optional<CallInstead>> desktop_call_instead(std::string request,
                                                                                  std::string tool,
                                                                                  nlohmann::json args,
                                                                                  uint32_t iteration);
  // A desktop run's reply before its calls are screened (its first call given): the one call that
  // answers the dialog or panel in front in place of all of them, with the message the model is
  // told, or nothing: the reply's calls go on (the plain one).
  virtual boost::asio::awaitable<std::optional<CallInstead>> desktop_reply_instead(std::string request,
                                                                                   std::string first_tool,
                                                                                   nlohmann::json first_args,
                                                                                   uint32_t iteration);
  // A desktop run's call that ran, and whether it succeeded (the plain one forgets it).
  virtual void desktop_call_done(const std::string& tool, const nlohmann::json& args, bool succeeded);
  // Whether the text of calls that ran (their names, arguments and results) shows the application
  // the request names launched or seen; false for a request that names none (and in the plain
  // one).
  virtual bool shows_named_app(const std::string& request, std::string_view ran);
};

// The history the node keeps of the files a run changes.
class FileHistory {
 public:
  virtual ~FileHistory() = default;
  // Saves the current content of the paths with the node's undo before the run writes: one line
  // ("Undo snapshot saved ...", or a warning beginning "Undo snapshot warning:"), none when
  // nothing was asked or no snapshot is taken (the plain one).
  virtual boost::asio::awaitable<std::optional<std::string>> take_undo_snapshot(
      std::vector<std::string> paths);
  // The opt-in git checkpoint of a finished "done" run's files, for the goal: the sentence the
  // closing text gets; empty when there is none (the plain one).
  virtual boost::asio::awaitable<std::string> git_checkpoint(std::string goal,
                                                             std::vector<std::string> files);
};

// The second opinions a run may ask for.
class KernelReviewers {
 public:
  virtual ~KernelReviewers() = default;
  // The agentic reviewer's opinion on a completion the gates let through (asked only with
  // SIVO_AGENTIC_KERNEL_STEER on); the plain one has no objection.
  virtual boost::asio::awaitable<CompletionReviewVerdict> review_completion(CompletionReviewInput in);
  // The build steerer's one suggestion for a stalled run whose artifact does not render clean
  // (asked unless SIVO_AGENTIC_STEER turns it off); the plain one has none.
  virtual boost::asio::awaitable<std::optional<SteerSuggestion>> steer_build(SteerInput in);
};

// What the node says of the run's turn to use the model.
class RunFlags {
 public:
  virtual ~RunFlags() = default;
  // True while a chat reply holds the model (a paused call waits for it); the plain one: never.
  virtual bool interactive_reply_pending() { return false; }
  // True while the work broker asks this run to yield to a chat reply; the kernel then waits at
  // the next step boundary (slices of SIVO_BROKER_PAUSE_SLICE_MS, 250, at most 120). The plain
  // one: never.
  virtual bool should_yield() { return false; }
};

struct KernelPorts {
  // Both none: no model call and no tool executor (a test's run that asks for neither).
  std::shared_ptr<KernelModel> model;
  std::shared_ptr<KernelTools> tools;
  std::shared_ptr<PageVerifiers> pages = std::make_shared<PageVerifiers>();
  std::shared_ptr<CodeChecks> code = std::make_shared<CodeChecks>();
  std::shared_ptr<BackendChecks> backend = std::make_shared<BackendChecks>();
  std::shared_ptr<KernelLanes> lanes = std::make_shared<KernelLanes>();
  std::shared_ptr<DeviceWatch> device = std::make_shared<DeviceWatch>();
  std::shared_ptr<FileHistory> history = std::make_shared<FileHistory>();
  std::shared_ptr<KernelReviewers> reviewers = std::make_shared<KernelReviewers>();
  std::shared_ptr<RunFlags> flags = std::make_shared<RunFlags>();
  // The ship gate's browser checks of a finished page (the behaviour verdict, the look of a plain
  // page, the last play-test of a game); the plain one passes each over.
  std::shared_ptr<ShipGateChecks> ship_checks = std::make_shared<ShipGateChecks>();
  // A game that the page build plays and repairs after the kernel: when completion is claimed it
  // is judged by the page check, and its play is left to those rounds (a drive here would refuse
  // what their repairs mend, and the run would never reach them).
  bool game_played_after = false;
  // The node's stores as the run sees them: its plan, checkpoint, memories, lessons, inbox,
  // evidence, events and incidents (the base keeps and recalls nothing).
  std::shared_ptr<RunRecords> records = std::make_shared<RunRecords>();
  // The current task's run-notes file: an interrupted run's plan is taken from it, and a planned
  // step list is noted in it. None: the run keeps no notes.
  std::optional<std::filesystem::path> run_notes_file;
  // The node's local data folder, where each turn's request shape is traced (prefix_trace.log);
  // empty: no trace.
  std::filesystem::path local_data_dir;
  // Where incident traces go (the "incidents" folder of the data folder); empty: no traces.
  std::filesystem::path incidents_dir;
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
