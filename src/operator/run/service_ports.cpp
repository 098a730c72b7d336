#include "operator/run/service_ports.h"

#include "lanes/lane_runtime_state.h"
#include "operator/run/model_port.h"
#include "operator/run/operator_services.h"
#include "operator/run/outcome_memory.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

boost::asio::awaitable<Result<nlohmann::json>> call_model_through(std::shared_ptr<RunCalls> calls,
                                                                  std::shared_ptr<RunContext> run,
                                                                  nlohmann::json body) {
  if (!calls) co_return fail("no model call is installed in this node");
  auto calling = calls->call_model(std::move(run), std::move(body));
  co_return co_await std::move(calling);
}

boost::asio::awaitable<std::string> RunCalls::execute_build_media_tool(std::shared_ptr<RunContext>,
                                                                       std::string tool, nlohmann::json,
                                                                       std::filesystem::path) {
  co_return "ERROR: " + tool + " is not available in this build.";
}

boost::asio::awaitable<WebsiteOutcome> NodeRoutes::build_small_frontend_bundle(FrontendBundleRequest) {
  co_return WebsiteOutcome{.ok = false, .text = "this node has no small frontend bundle writer"};
}

std::string ModelChoice::select_model(const NodeReach&, const RunContext&) { return {}; }

boost::asio::awaitable<Result<uint16_t>> ModelChoice::resolve_model_port(const NodeReach&, std::string,
                                                                         uint16_t configured) {
  co_return configured;
}

uint32_t ModelChoice::worker_slots(const NodeReach&) { return 1; }

boost::asio::awaitable<Result<uint16_t>> LaneModelChoice::resolve_model_port(const NodeReach& node,
                                                                             std::string model,
                                                                             uint16_t configured) {
  HttpClient* http = node.http();
  if (http == nullptr) co_return configured;
  const Env* env = node.env;
  auto work = [http, lanes = node.lanes, env, model = std::move(model), configured] {
    ModelPortSearch search;
    if (lanes) {
      search.holds = &lanes->port_holds;
      search.gated = lanes::GatedPort{&lanes->turn_gates, lanes->ports.main};
    }
    return resolve_operator_model_port(*http, lanes ? &lanes->api_keys : nullptr, model, configured,
                                       env ? *env : ProcessEnv::instance(), search);
  };
  co_return co_await run_blocking_work(node, std::move(work));
}

boost::asio::awaitable<std::optional<RequestTags>> DecisionLane::tag_request(std::string) {
  co_return std::nullopt;
}

void RunStores::store_learning(const NodeReach&, int64_t, std::string, std::string) {}

void RunStores::store_procedural_lessons(const NodeReach&, int64_t, std::string, std::string,
                                         std::vector<std::string>, size_t, uint32_t, std::string) {}

void RunStores::record_operator_outcome_memory(const NodeReach& node, int64_t account,
                                               const std::string& task, const std::vector<std::string>& tools,
                                               const std::vector<std::string>& files, uint32_t iterations,
                                               const std::string& summary) {
  store_learning(node, account, "solutions", successful_pattern_line(task, tools, files, iterations, summary));
  store_procedural_lessons(node, account, task, "success", tools, files.size(), iterations, summary);
}

void RunStores::remember_avoid_lesson(const NodeReach& node, int64_t account, const std::string& task,
                                      const std::string& action, const std::string& failure) {
  store_learning(node, account, "lessons", avoid_lesson_line(task, action, failure));
  store_procedural_lessons(node, account, task, "failure", {}, 0, 1, error_class_of(failure));
}

boost::asio::awaitable<std::optional<std::string>> WebReach::review_generated_image(std::string,
                                                                                    std::string) {
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ImageReviewRecord>> WebReach::request_vision_image_review(
    std::string, std::optional<std::string>, std::string) {
  co_return std::nullopt;
}

std::vector<std::string> RunStores::take_inbox(const NodeReach&, const RunContext&) { return {}; }

std::string RunStores::local_policy_block(const NodeReach&) { return {}; }

void RunStores::ask_memory_filing(const NodeReach&, int64_t) {}

void MemoryRunStores::store_learning(const NodeReach& node, int64_t account, std::string category,
                                     std::string line) {
  if (db::Database* database = node.database())
    store_account_operator_learning(*database, account, category, line, node.clock());
}

void MemoryRunStores::store_procedural_lessons(const NodeReach& node, int64_t account, std::string task,
                                               std::string outcome, std::vector<std::string> tools,
                                               size_t files_changed, uint32_t iterations,
                                               std::string summary) {
  if (db::Database* database = node.database())
    derive_procedural_lessons(*database, node.clock(), account, task, outcome, tools, files_changed,
                              iterations, summary);
}

void CodeChecks::check_requested_exports(const std::vector<std::string>&, std::filesystem::file_time_type,
                                         std::string_view, std::string_view, PipelineState&) {}

std::optional<CargoCheckRun> CodeChecks::final_cargo_check(const std::vector<std::string>&,
                                                           const std::optional<std::filesystem::path>&) {
  return std::nullopt;
}

std::string CodeChecks::read_latest_step_patch(const std::filesystem::path&, const std::string&) {
  return {};
}

std::string CodeChecks::semantic_nav_context(const std::filesystem::path&, std::string_view) { return {}; }

std::optional<nlohmann::json> RunReports::final_report(const FinalReportAsk&) { return std::nullopt; }

std::optional<std::string> RunReports::rich_final_reply(const RichReplyAsk&) { return std::nullopt; }

void RunReports::preview_pages(const Env&, const std::vector<std::string>&, RunEventSender*,
                               const std::shared_ptr<CancelToken>&, PublishedPages*) {}

std::optional<std::string> RunReports::preview_link(const Env&, const std::vector<std::string>&) {
  return std::nullopt;
}

RichReplyComposer rich_reply_composer(const std::shared_ptr<RunReports>& reports) {
  if (!reports) return {};
  return [reports](const RichReplyAsk& ask) { return reports->rich_final_reply(ask); };
}

}  // namespace sivo::operator_
