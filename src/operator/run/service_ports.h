// The node's seams the operator reaches through its services table, one small interface per seam:
// the door by which a tool of a run starts a child run, the run's model call and tool executor,
// the model choice and its lanes, the direct builds the node offers, the node's web search and
// video watching, the decision lane and its tagger, the stores a run reads and keeps, the code
// checks the node runs, and the reports and previews a run ends with. The table holds each as a
// shared pointer; a missing one is a node without that seam. Where an operation of a present seam
// has a plain answer ("none"), the base class gives it, so a node or a test overrides only what it
// has. The node's implementations are made at its root (src/app/operator_wiring.cpp); tests use the
// scripted ones in src/operator/testing/scripted_services.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "operator/run/auto_preview.h"
#include "operator/run/execute_hand_off.h"
#include "operator/run/final_reply.h"
#include "operator/run/image_review_record.h"
#include "operator/run/node_reach.h"
#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorRunRequest;
struct LaneDecisionAsk;
struct RequestTags;
struct TrivialPageRequest;
struct TrivialPageOutcome;
struct WebsiteRequest;
struct WebsiteOutcome;
struct FrontendBundleRequest;
struct FinalReportAsk;
struct NodeProjectRequest;
struct PipelineState;

// The operator's entry as a door: a tool of a run starts a child run through it, and the job pump
// its runs. The entry fills it (operator_entry_services).
class RunStarter {
 public:
  virtual ~RunStarter() = default;
  virtual boost::asio::awaitable<OperatorResult> start_run(server::AppState& state,
                                                           OperatorRunRequest request) = 0;
};

// One model call and one tool call of a run.
class RunCalls {
 public:
  virtual ~RunCalls() = default;
  // The provider's JSON reply or the failure.
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(std::shared_ptr<RunContext> run,
                                                                    nlohmann::json body) = 0;
  // The tool's result text.
  virtual boost::asio::awaitable<std::string> execute_tool(std::shared_ptr<RunContext> run, std::string tool,
                                                           nlohmann::json args) = 0;
  // An image or video call of a build whose entry page is `entry`: the asset placed beside the
  // page and the model told its relative path. The plain one has no such placement and refuses.
  virtual boost::asio::awaitable<std::string> execute_build_media_tool(std::shared_ptr<RunContext> run,
                                                                       std::string tool, nlohmann::json args,
                                                                       std::filesystem::path entry);
};

// The model call through `calls`; without them, the failure "no model call is installed in this node".
boost::asio::awaitable<Result<nlohmann::json>> call_model_through(std::shared_ptr<RunCalls> calls,
                                                                  std::shared_ptr<RunContext> run,
                                                                  nlohmann::json body);

// Which model a run takes, which lane serves it and how many workers the device runs at once,
// each asked with the node the services table reaches. The plain answers: no model, the
// configured port, one worker.
class ModelChoice {
 public:
  virtual ~ModelChoice() = default;
  // The operator's model for the run (the caller's override is applied by the run itself).
  virtual std::string select_model(const NodeReach& node, const RunContext& run);
  // The loopback port that serves the model, or why none does.
  virtual boost::asio::awaitable<Result<uint16_t>> resolve_model_port(const NodeReach& node,
                                                                      std::string model, uint16_t configured);
  // How many operator workers the device runs at once (blocking).
  virtual uint32_t worker_slots(const NodeReach& node);
};

// The model choice of the run folder itself: the model's port searched over the node's lanes.
class LaneModelChoice : public ModelChoice {
 public:
  boost::asio::awaitable<Result<uint16_t>> resolve_model_port(const NodeReach& node, std::string model,
                                                              uint16_t configured) override;
};

// The direct builds the node offers a run: a named Node server project, the trivial single-file
// page and the single-file website. A route the node does not offer is never taken: the run takes
// its general build instead.
enum class NodeRoute { node_project, trivial_page, single_file_website };

class NodeRoutes {
 public:
  virtual ~NodeRoutes() = default;
  virtual bool offers(NodeRoute route) const = 0;
  // Every file written with the others in view, the app booted and checked on its declared route,
  // the file the failure points to repaired (twice at most).
  virtual boost::asio::awaitable<OperatorResult> build_node_project(NodeProjectRequest request) = 0;
  // The page built at once, written and checked in the browser.
  virtual boost::asio::awaitable<TrivialPageOutcome> build_trivial_html_page(TrivialPageRequest request) = 0;
  // The page written from a template and put through the exit gate.
  virtual boost::asio::awaitable<WebsiteOutcome> build_single_file_website(WebsiteRequest request) = 0;
  // The small static site of separate files written from the same template and put through the
  // exit gate. A node whose website writer has no such bundle answers a failure.
  virtual boost::asio::awaitable<WebsiteOutcome> build_small_frontend_bundle(FrontendBundleRequest request);
};

// The node has the routes and offers this one.
inline bool offers_route(const std::shared_ptr<NodeRoutes>& routes, NodeRoute route) {
  return routes && routes->offers(route);
}

// The node's web search and video watching for the tools of a run.
class WebReach {
 public:
  virtual ~WebReach() = default;
  // The results as one text (title, address and snippet per result) cut to the tool-output cap,
  // failures told in the text.
  virtual boost::asio::awaitable<std::string> search_web_results(std::string query) = 0;
  // The tool's arguments and the run's folder (whose files may be watched) in, the watch report
  // (or why the video could not be watched) out.
  virtual boost::asio::awaitable<std::string> watch_video_report(nlohmann::json args,
                                                                 std::filesystem::path workspace) = 0;
  // The tool's arguments in, the skill candidate distilled from the video (or why none was) out.
  virtual boost::asio::awaitable<std::string> learn_skill_from_video(nlohmann::json args) = 0;
  // The one-line review of a generated picture against what it was made for; none: the node
  // reviews no pictures.
  virtual boost::asio::awaitable<std::optional<std::string>> review_generated_image(std::string path,
                                                                                    std::string request);
  // The vision lane's verdict on the generated picture at `path`, made for `request` and meant to
  // carry `expected` as its lettering; none: no lane, an unreadable or tiny file, or no readable
  // answer.
  virtual boost::asio::awaitable<std::optional<ImageReviewRecord>> request_vision_image_review(
      std::string path, std::optional<std::string> expected, std::string request);
};

// The decision lane: strict JSON-schema questions to a local lane, and the local tagger.
class DecisionLane {
 public:
  virtual ~DecisionLane() = default;
  // The answer text or the failure.
  virtual boost::asio::awaitable<Result<std::string>> ask_decision(LaneDecisionAsk ask) = 0;
  // The tagger's labels for a text; none when it is not there or says nothing (the plain answer).
  virtual boost::asio::awaitable<std::optional<RequestTags>> tag_request(std::string text);
};

// What a run keeps and reads in the node's stores, each asked with the node the services table
// reaches. The plain answers keep nothing and read nothing.
class RunStores {
 public:
  virtual ~RunStores() = default;
  // Keeps one line of the operator's learning under a category ("lessons", "solutions"), among the
  // operator memories of the run's account.
  virtual void store_learning(const NodeReach& node, int64_t account, std::string category, std::string line);
  // Keeps the procedural insights of an outcome ("success", "failure", "partial") among the
  // operator memories of the run's account (derive_procedural_lessons).
  virtual void store_procedural_lessons(const NodeReach& node, int64_t account, std::string task,
                                        std::string outcome, std::vector<std::string> tools,
                                        size_t files_changed, uint32_t iterations, std::string summary);
  // The outcome memory of a branch that built or changed something and succeeded: its pattern line
  // ("solutions") and the insights of a success.
  void record_operator_outcome_memory(const NodeReach& node, int64_t account, const std::string& task,
                                      const std::vector<std::string>& tools,
                                      const std::vector<std::string>& files, uint32_t iterations,
                                      const std::string& summary);
  // The memory of one that failed: the lesson to avoid the action ("lessons") and the insights of a
  // failure, with no tools and no changed files. Only the failure's class is kept of its text.
  void remember_avoid_lesson(const NodeReach& node, int64_t account, const std::string& task,
                             const std::string& action, const std::string& failure);
  // Takes the messages the run's account left for the run (or for any run) out of the operator
  // inbox, oldest first.
  virtual std::vector<std::string> take_inbox(const NodeReach& node, const RunContext& run);
  // The workspace's local policy block of the operator role (its identity, style, persona, the
  // person's profile and the local rules; blocking).
  virtual std::string local_policy_block(const NodeReach& node);
  // Asks the memory librarian for a filing pass over the account's memories, which a finished
  // run may have added to; it runs later, on its own. The run folder's own stores ask nothing.
  virtual void ask_memory_filing(const NodeReach& node, int64_t account);
};

// The stores of the run folder itself: what a run learns is kept in the node's memory store.
class MemoryRunStores : public RunStores {
 public:
  void store_learning(const NodeReach& node, int64_t account, std::string category, std::string line) override;
  void store_procedural_lessons(const NodeReach& node, int64_t account, std::string task, std::string outcome,
                                std::vector<std::string> tools, size_t files_changed, uint32_t iterations,
                                std::string summary) override;
};

// The checks of a code run the node makes (each blocking).
class CodeChecks {
 public:
  virtual ~CodeChecks() = default;
  // The check of a run's requested exports after its execute phase: it searches the common user
  // folders under `home` and the shared temporary folder for what was written since `since`; found
  // files join the changed ones; a missing or broken export makes the run an error. The plain one
  // checks nothing.
  virtual void check_requested_exports(const std::vector<std::string>& extensions,
                                       std::filesystem::file_time_type since, std::string_view home,
                                       std::string_view shared_tmp, PipelineState& st);
  // The final cargo check of a run's changed Rust files; a worktree run names its original git
  // root, whose runs share one target folder. None (the plain answer): the cargo gate could not run.
  virtual std::optional<CargoCheckRun> final_cargo_check(
      const std::vector<std::string>& rs_files,
      const std::optional<std::filesystem::path>& original_repo_root);
  // The latest step commit of a run's worktree (statistics and patch, cut to the tool-output cap)
  // when its head has moved past `base_head`; empty otherwise (and in the plain one).
  virtual std::string read_latest_step_patch(const std::filesystem::path& worktree_root,
                                             const std::string& base_head);
  // The navigation context of a code run's project for its request (it scans the project and may
  // ask a language server): the project map and the symbols the request names; empty when there is
  // nothing to say (and in the plain one).
  virtual std::string semantic_nav_context(const std::filesystem::path& project, std::string_view request);
};

// What a run ends with: its rich report, the reply made from it, and the previews of its pages.
// The plain answers: no report, the plain reply, no preview.
class RunReports {
 public:
  virtual ~RunReports() = default;
  // The run's rich final report as JSON (blocking: it reads the files and may compile one); none
  // when reports are switched off.
  virtual std::optional<nlohmann::json> final_report(const FinalReportAsk& ask);
  // The run's rich report rendered as its reply and kept under it; none: the plain reply.
  virtual std::optional<std::string> rich_final_reply(const RichReplyAsk& ask);
  // Previews the pages among a run's written files, announcing each on the run's events and telling
  // `published` each page it publishes (blocking: it publishes copies and starts a browser).
  virtual void preview_pages(const Env& env, const std::vector<std::string>& written, RunEventSender* events,
                             const std::shared_ptr<CancelToken>& cancel, PublishedPages* published);
  // The link to a run's page for its closing event, published in the uploads folder (blocking: it
  // copies the page).
  virtual std::optional<std::string> preview_link(const Env& env, const std::vector<std::string>& files);
};

// The reports' reply composer as the final reply takes it; empty without reports.
RichReplyComposer rich_reply_composer(const std::shared_ptr<RunReports>& reports);

}  // namespace sivo::operator_
