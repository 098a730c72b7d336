// OperatorServices: the services the operator reaches above its own folders and the node's seams,
// as one table that the application state owns: the door by which a tool of a run starts a child
// run, the model call, the tool executor, the decision lane, the browser verifier and the builds'
// browser checks, the stores. The folders below the entry reach them only through it; the entry
// calls the builds and the kernel itself. The node fills it at its root; tests put stand-ins for
// the seams in it. OperatorRuns holds the process-wide records of running runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/account_cache.h"
#include "core/env.h"
#include "core/result.h"
#include "operator/run/delegation.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/execute_hand_off.h"
#include "operator/run/final_reply.h"
#include "operator/run/final_status.h"
#include "operator/run/operator_result.h"
#include "operator/run/page_verifier.h"
#include "operator/run/run_context.h"
#include "operator/run/starter_breakdown.h"
#include "operator/run/work_broker.h"
#include "operator/verify/page_quality_report.h"
#include "operator/verify/site_finalize.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {
namespace verify {
class BrowserProbes;
}
namespace build {
struct BrowserChecks;
}

struct PipelineState;

// What a caller hands to `start_operator_run`.
struct OperatorRunRequest {
  int64_t account_id = 0;  // the principal: a run without one is refused
  RunOrigin origin = RunOrigin::owner;
  bool powers_consented = false;
  std::optional<int64_t> conversation_id;
  std::string request;
  std::optional<std::string> model_override;
  std::optional<std::string> worktree_path;
  std::optional<std::string> project_dir;
  std::shared_ptr<RunEventSender> events;
  std::optional<std::string> session_id;
  uint16_t llama_port = 0;
  uint16_t server_port = 0;
  // A sub-operator's parent run: the run is its child (one level deeper, the parent's account,
  // a cancel flag that also goes up with the parent's) and shares its turn with the broker.
  std::shared_ptr<RunContext> parent_run;
};

// One strict JSON-schema question to a local model lane.
struct LaneDecisionAsk {
  nlohmann::json schema;
  nlohmann::json messages;
  uint32_t max_tokens = 0;
  uint16_t port = 0;
  uint64_t time_limit_secs = 0;
};

// What the local tagger said of a text: its gating labels and its advisory class labels.
struct RequestTags {
  std::vector<std::string> gating;
  std::vector<std::string> advisory;
};

// A trivial single-file page the run has built at once: the page, where, for which run and model.
struct TrivialPageRequest {
  std::shared_ptr<RunContext> run;
  std::string task;
  std::filesystem::path target;
  std::string model;
  uint16_t model_port = 0;
};
// Whether the page could not be fully verified, the builder's text and the files it wrote.
struct TrivialPageOutcome {
  bool not_fully_verified = true;
  std::string text;
  std::vector<std::string> written;
};

// The single-file website a run writes when its own work left the one page it asked for missing.
struct WebsiteRequest {
  std::shared_ptr<RunContext> run;
  std::string task;
  std::filesystem::path target;
  std::string model;  // the exit gate's repair model
  uint16_t model_port = 0;
  uint16_t server_port = 0;  // the node's own port, for the undo snapshot of a page replaced
};
// Whether the page was written and passed the exit gate, the writer's text and the files it wrote.
struct WebsiteOutcome {
  bool ok = false;
  std::string text;
  std::vector<std::string> written;
};

// What the run's rich final report is made from. `keep`: the report is the answer's own and is
// kept for it (the answer composer); otherwise the one kept for the answer is returned, else one
// composed from these.
struct FinalReportAsk {
  std::string request;
  std::string answer;
  std::vector<std::string> changed_paths;
  std::vector<std::string> issue_lines;
  std::vector<std::string> evidence_paths;
  std::optional<std::string> status_hint;
  bool keep = false;
  int64_t account_id = kOwnerAccountId;  // whose run: reports are kept per account
  FinalReportShelf* reports = nullptr;   // where reports are kept and read; none: composed afresh
};

// A Node server project the request names by its files, handed to the direct project build: the
// files in the request's order (resolved in the build folder) and the run's todo items.
struct NodeProjectRequest {
  std::shared_ptr<RunContext> run;
  std::string core_request;
  std::vector<std::string> files;
  std::vector<nlohmann::json> todo;
  std::filesystem::path build_dir;
  std::string model;
  uint16_t model_port = 0;
};

struct OperatorServices {
  // The node's data folder: run notes and the private temporary folder live in it.
  std::filesystem::path data_dir;
  // The person's own folder: a standalone build whose request read does not say it changes files
  // is made in a titled folder of its "Sivo" folder, where the person finds it. Empty: every
  // standalone build takes a reserved folder in the private temporary folder.
  std::filesystem::path profile_dir;
  // The variables the run reads (none: the process's).
  const Env* env = nullptr;

  // The operator's entry (the entry folder fills it): the door by which a tool of a run starts a
  // child run, and the job pump its runs.
  std::function<boost::asio::awaitable<OperatorResult>(server::AppState&, OperatorRunRequest)>
      start_operator_run;
  // The direct build of a named Node server project: every file written with the others in view,
  // the app booted and checked on its declared route, the file the failure points to repaired (twice
  // at most). None: such a project takes the general build.
  std::function<boost::asio::awaitable<OperatorResult>(server::AppState&, NodeProjectRequest)>
      build_node_project;
  // The trivial single-file page built at once, written and checked in the browser; none: the run
  // takes the full build for it.
  std::function<boost::asio::awaitable<TrivialPageOutcome>(server::AppState&, TrivialPageRequest)>
      build_trivial_html_page;
  // The single-file website written from a template and put through the exit gate; none: no
  // run recovers a missing page so.
  std::function<boost::asio::awaitable<WebsiteOutcome>(server::AppState&, WebsiteRequest)>
      build_single_file_website;
  // One model call for the run: the provider's JSON reply or the failure.
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(server::AppState&, std::shared_ptr<RunContext>,
                                                               nlohmann::json body)>
      call_model;
  // One tool call of the run through the executor: the tool's result text.
  std::function<boost::asio::awaitable<std::string>(server::AppState&, std::shared_ptr<RunContext>,
                                                    std::string tool, nlohmann::json args)>
      execute_tool;
  // The node's web search for the web_search tool: the results as one text (title, address and
  // snippet per result) cut to the tool-output cap, failures told in the text. None: the tool says
  // the node has no web search.
  std::function<boost::asio::awaitable<std::string>(server::AppState&, std::string query)> search_web_results;
  // The node's video watching for the watch_video tool: the tool's arguments in, the watch report
  // (or why the video could not be watched) out. None: the tool says the node cannot watch videos.
  std::function<boost::asio::awaitable<std::string>(server::AppState&, nlohmann::json args)>
      watch_video_report;
  // The local tagger's labels for a text; none when it is not there or says nothing.
  std::function<boost::asio::awaitable<std::optional<RequestTags>>(server::AppState&, std::string text)>
      tag_request;
  // One decision question to a local lane: the answer text or the failure.
  std::function<boost::asio::awaitable<Result<std::string>>(server::AppState&, LaneDecisionAsk)> ask_decision;
  // The operator's model for the run (the caller's override is applied by the run itself).
  std::function<std::string(server::AppState&, const RunContext&)> select_model;
  // Keeps one line of the operator's learning under a category ("lessons", "solutions"); none: the
  // lines are not kept.
  std::function<void(server::AppState&, std::string category, std::string line)> store_learning;
  // The check of a run's requested exports after its execute phase (blocking: it searches the
  // common user folders under `home` and the shared temporary folder for what was written since `since`):
  // found files join the changed ones; a missing or broken export makes the run an error. None: exports are
  // not checked.
  std::function<void(const std::vector<std::string>& extensions, std::filesystem::file_time_type since,
                     std::string_view home, std::string_view shared_tmp, PipelineState& st)>
      check_requested_exports;
  // The final cargo check of a run's changed Rust files (blocking); a worktree run names its
  // original git root, whose runs share one target folder. None: the cargo gate could not run.
  std::function<CargoCheckRun(const std::vector<std::string>& rs_files,
                              const std::optional<std::filesystem::path>& original_repo_root)>
      final_cargo_check;
  // The latest step commit of a run's worktree (statistics and patch, cut to the tool-output cap)
  // when its head has moved past `base_head`; empty otherwise (blocking).
  std::function<std::string(const std::filesystem::path& worktree_root, const std::string& base_head)>
      read_latest_step_patch;
  // The navigation context of a code run's project for its request (blocking: it scans the
  // project and may ask a language server): the project map and the symbols the request names;
  // empty when there is nothing to say. None: runs start without it.
  std::function<std::string(const std::filesystem::path& project, std::string_view request)>
      semantic_nav_context;
  // The workspace's local policy block of the operator role (its identity, style, persona, the
  // person's profile and the local rules; blocking); none: the prompts carry no such block.
  std::function<std::string(server::AppState&)> local_policy_block;
  // Takes the messages the run's account left for the run (or for any run) out of the operator
  // inbox, oldest first; none: no inbox.
  std::function<std::vector<std::string>(server::AppState&, const RunContext&)> take_inbox;
  // The loopback port that serves the model, or why none does.
  std::function<boost::asio::awaitable<Result<uint16_t>>(server::AppState&, std::string model,
                                                         uint16_t configured)>
      resolve_model_port;
  // The run's rich final report as JSON (blocking: it reads the files and may compile one); none
  // when reports are switched off or none is installed.
  std::function<std::optional<nlohmann::json>(const FinalReportAsk&)> final_report;
  // The run's rich report rendered as its reply and kept under it; none: the plain reply.
  RichReplyComposer rich_final_reply;
  // Previews the pages among a run's written files, announcing each on the run's events (blocking:
  // it publishes copies and starts a browser); none: pages are not previewed.
  std::function<void(const Env& env, const std::vector<std::string>& written, RunEventSender* events,
                     const std::shared_ptr<CancelToken>& cancel)>
      preview_pages;
  // The link to a run's page for its closing event, published in the uploads folder (blocking: it
  // copies the page); none: the closing event carries no link.
  std::function<std::optional<std::string>(const Env& env, const std::vector<std::string>& files)>
      preview_link;
  // The node's browser verifier after a build (the page check of a finished page, its probe, the
  // records of the checks and the verifier's service); none: pages are not checked after a run and
  // the tools that open a browser have none.
  std::shared_ptr<PageVerifier> page_verifier;
  // The browser checks the builds run (build::BrowserChecks: the kernel's page check and the page
  // build loop's checks), made with the same verifier; none: builds check no page in a browser.
  std::shared_ptr<const build::BrowserChecks> browser_checks;
  // How many operator workers the device runs at once (blocking: it reads the chat lane's slot
  // plan, the agents and the settings); none: 1.
  std::function<uint32_t(server::AppState&)> worker_slots;
};

// The table with the run folder's own services; the entry folder adds its entry
// (operator_entry_services).
OperatorServices default_operator_services();

// The application state's table; the first caller installs the default one.
std::shared_ptr<OperatorServices> operator_services(server::AppState& state);
void install_operator_services(server::AppState& state, OperatorServices services);

// The records shared by the runs of one node, each map capped at 512 entries.
struct OperatorRuns {
  static constexpr size_t kCap = 512;
  std::mutex mutex;
  // The run each session key reaches (a newer run of the key replaces the older).
  std::map<std::string, std::weak_ptr<RunContext>> jobs;
  // One live run per account and task hash.
  std::map<std::string, std::string> live_tasks;  // key -> run id
  // Each running run's notes file.
  std::map<std::string, std::filesystem::path> notes_paths;
  // The things each request named to be pictured one by one, keyed by the trimmed core request.
  std::map<std::string, std::vector<std::string>> picture_subjects;
  EvidenceWatch evidence;
  // The node's work broker: builds, chat replies and renders take turns on the devices.
  WorkBroker broker{ProcessEnv::instance()};
  // The sub-operators each live run has started (its fan-out cap).
  DelegationCounters delegations;
  // What each account's runs said at their start about the requests they build, by request key.
  StarterStores starter{kStarterRequestsKept};
  // The rich final report composed for each account's run answers (its JSON), by answer text, so
  // that the job result and the kernel's closing event show the report the answer was made with.
  static constexpr size_t kFinalReportsKept = 128;
  FinalReportShelf final_reports{kFinalReportsKept};
};

OperatorRuns& operator_runs(server::AppState& state);

// The run's notes file, when it is running and has one.
std::optional<std::filesystem::path> current_run_notes_path(server::AppState& state, const RunContext& run);

// A file a tool of the run wrote: measured again into the evidence watch of the run the entry
// started (whatever scope of it the tool ran in), and, the first time its tool loop wrote it,
// noted as "wrote <path>" (a "done" note) in that run's notes, which a resumed run reads back.
void record_run_written_file(server::AppState& state, const RunContext& run, const std::string& path,
                             bool first);

}  // namespace sivo::operator_
