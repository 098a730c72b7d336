// OperatorServices: the services the operator reaches above its own folders and the node's seams,
// held by the application state: the door by which a tool of a run starts a child run, the model
// call and tool executor, the model choice, the direct builds, the web reach, the decision lane,
// the stores, the code checks, the reports, the browser verifier and the builds' browser checks,
// each an interface (operator/run/service_ports.h, builder/artifact_build.h). The folders below the
// entry reach them only through it; the entry calls the builds and the kernel itself. The node
// fills it at its root (app/operator_wiring.cpp); tests put the scripted seams of
// operator/testing/ in it. OperatorRuns holds the process-wide records of running runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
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
#include "operator/run/desktop_route.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/execute_hand_off.h"
#include "operator/run/final_reply.h"
#include "operator/run/final_status.h"
#include "operator/run/node_reach.h"
#include "operator/run/operator_result.h"
#include "operator/run/page_verifier.h"
#include "operator/run/run_context.h"
#include "operator/run/service_ports.h"
#include "operator/run/single_file_fixer.h"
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
namespace builder {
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
  // The GPU lane chosen for the run's model calls, as the client gave it.
  std::optional<std::string> gpu_preference;
  // The numeric id of the chat tab that shows the run, when it has one.
  std::optional<uint64_t> operator_tab_id;
  // The folder the run must work in: it holds every tool of the run and is its project folder.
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
// The small static site a request names as separate files (a page with its stylesheet and script),
// written from the landing-page starter and put through the exit gate.
struct FrontendBundleRequest {
  std::shared_ptr<RunContext> run;
  std::string task;
  std::vector<std::filesystem::path> targets;  // the named outputs, resolved in the build folder
  std::string model;                           // the exit gate's repair model
  uint16_t model_port = 0;
  uint16_t server_port = 0;  // the node's own port, for the undo snapshot of a file replaced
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
  const Env& environment() const { return env ? *env : ProcessEnv::instance(); }
  // The members of the node's state the services use, set where the table is installed (empty in
  // a table not installed in a node).
  NodeReach node;

  // The operator's entry (the entry folder fills it): the door by which a tool of a run starts a
  // child run, and the job pump its runs.
  std::shared_ptr<RunStarter> starter;
  // The run's model call and tool executor; none: a run can neither ask its model nor run a tool.
  std::shared_ptr<RunCalls> calls;
  // The operator's model for a run, the lane that serves it and the device's worker count; none:
  // no model is chosen, the configured port serves and one worker runs.
  std::shared_ptr<ModelChoice> models;
  // The direct builds the node offers (a named Node server project, the trivial page, the
  // single-file website); none: every such request takes the general build and no run recovers a
  // missing page.
  std::shared_ptr<NodeRoutes> routes;
  // The node's web search and video watching for the web_search and watch_video tools; none: the
  // tools say the node has neither.
  std::shared_ptr<WebReach> web;
  // The decision lane and the local tagger; none: every decision takes its unknown branch.
  std::shared_ptr<DecisionLane> decisions;
  // The operator's learning, its inbox and the workspace's local policy; none: nothing is kept,
  // no inbox is read and the prompts carry no policy block.
  std::shared_ptr<RunStores> stores;
  // The node's checks of a code run (requested exports, the final cargo check, the latest step
  // patch, the navigation context); none: exports are not checked, the cargo gate could not run,
  // and runs start without navigation context.
  std::shared_ptr<CodeChecks> code_checks;
  // The run's rich report, its reply and its page previews; none: the plain reply, no report, no
  // preview and no link on the closing event.
  std::shared_ptr<RunReports> reports;
  // The node's browser verifier after a build (the page check of a finished page, its probe, the
  // records of the checks and the verifier's service); none: pages are not checked after a run and
  // the tools that open a browser have none.
  std::shared_ptr<PageVerifier> page_verifier;
  // The browser checks the builds run (builder::BrowserChecks: the kernel's page check and the page
  // build loop's checks), made with the same verifier; none: builds check no page in a browser.
  std::shared_ptr<const builder::BrowserChecks> browser_checks;
  // The one-file fix a fix request that names one existing file takes before any tool loop; none:
  // such a request takes the later routes.
  std::shared_ptr<SingleFileFixer> fix_single_file;
};

// The table with the run folder's own services; the entry folder adds its entry
// (operator_entry_services).
OperatorServices default_operator_services();

// The application state's table; the first caller installs the default one.
std::shared_ptr<OperatorServices> operator_services(server::AppState& state);
void install_operator_services(server::AppState& state, OperatorServices services);
// The variables the node's operator reads: its table's, else the process's.
const Env& operator_env(server::AppState& state);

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
  // The desktop-route, answer and one-look verdicts by account and request, which the entry and
  // the chat both read and write.
  DesktopRouteCaches desktop_routes;
};

OperatorRuns& operator_runs(server::AppState& state);

// The run's notes file, when it is running and has one.
std::optional<std::filesystem::path> current_run_notes_path(OperatorRuns& runs, const RunContext& run);

// The run's record of the pages it produced: a published page measured again into the run's
// evidence watch, with a "handle" note when the watch took something new.
class RunPageHandles final : public PublishedPages {
 public:
  RunPageHandles(OperatorRuns& runs, std::shared_ptr<RunContext> run) : runs_(runs), run_(std::move(run)) {}
  void published(const std::filesystem::path& page) override;

 private:
  OperatorRuns& runs_;
  std::shared_ptr<RunContext> run_;
};

// A file a tool of the run wrote: measured again into the evidence watch of the run the entry
// started (whatever scope of it the tool ran in), and, the first time its tool loop wrote it,
// noted as "wrote <path>" (a "done" note) in that run's notes, which a resumed run reads back.
void record_run_written_file(OperatorRuns& runs, const RunContext& run, const std::string& path, bool first);

}  // namespace sivo::operator_
