#include "app/operator_wiring.h"

#include "chat/decide/decision_call.h"
#include "chat/decide/local_tagger.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/video_watch_services.h"
#include "chat/web/search_results_text.h"
#include "core/env.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "operator/build/node_project_build.h"
#include "operator/checks/nav_context.h"
#include "operator/checks/requested_exports.h"
#include "operator/entry/code_pipeline_services.h"
#include "operator/entry/operator_run.h"
#include "operator/execute/final_cargo_gate.h"
#include "operator/gates/rich_reply.h"
#include "operator/gates/run_summary.h"
#include "operator/model/agent_record.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/local_policy.h"
#include "operator/model/operator_model_select.h"
#include "operator/run/auto_preview.h"
#include "operator/run/operator_inbox.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::app {

namespace {

using nlohmann::json;

boost::asio::awaitable<Result<json>> call_model(server::AppState& state,
                                                std::shared_ptr<operator_::RunContext> run, json body) {
  auto work = [&state, run = std::move(run), body = std::move(body)] {
    return operator_::call_operator_model_for_run(state, ProcessEnv::instance(), SystemClock::instance(), run,
                                                  body);
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

boost::asio::awaitable<std::string> execute_tool(server::AppState& state,
                                                 std::shared_ptr<operator_::RunContext> run, std::string tool,
                                                 json args) {
  operator_::ToolCall call{std::move(tool), std::move(args)};
  co_return co_await operator_::await_operator_tool_call(
      state, ProcessEnv::instance(), SystemClock::instance(), std::move(run), std::move(call));
}

boost::asio::awaitable<Result<std::string>> ask_decision(server::AppState& state,
                                                         operator_::LaneDecisionAsk ask) {
  chat::DecisionLanes lanes = chat::DecisionLanes::for_state(state, nullptr);
  // The chat lane's single slot is kept for its conversation's cached prefix; a run's own lane
  // (another engine) holds no chat to protect, so its decisions are asked there directly.
  if (ask.port != state.lanes->ports.main) lanes.decisions_share_chat_lane = true;
  chat::DecisionRequest request{.time_limit_secs = ask.time_limit_secs,
                                .messages = std::move(ask.messages),
                                .schema = std::move(ask.schema),
                                .max_tokens = ask.max_tokens,
                                .port = ask.port};
  co_return co_await chat::ask_decision_lanes(lanes, std::move(request));
}

boost::asio::awaitable<std::optional<operator_::RequestTags>> tag_request(server::AppState& state,
                                                                          std::string text) {
  if (!state.lanes) co_return std::nullopt;
  const chat::DecisionLanes lanes = chat::DecisionLanes::for_state(state, nullptr);
  std::optional<chat::LocalTurnTags> tags =
      co_await chat::classify_turn_locally(lanes.reach, state.lanes->ports.tagger, std::move(text));
  if (!tags) co_return std::nullopt;
  co_return operator_::RequestTags{std::move(tags->gating), std::move(tags->advisory_class_a)};
}

}  // namespace

operator_::OperatorServices node_operator_services(const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = operator_::operator_entry_services();
  services.data_dir = data_dir;
  services.profile_dir = profile_dir(ProcessEnv::instance()).value_or(std::filesystem::path());
  services.call_model = &call_model;
  services.execute_tool = &execute_tool;
  services.search_web_results = &chat::web::search_web_results;
  services.watch_video_report = [](server::AppState& state, nlohmann::json args) {
    return chat::watch_video_report_text(state, std::move(args), 4000);
  };
  services.ask_decision = &ask_decision;
  services.tag_request = &tag_request;
  services.select_model = [data_dir](server::AppState& state, const operator_::RunContext& run) {
    return operator_::node_operator_model(state, run, data_dir);
  };
  services.final_report = &operator_::gates::node_final_report;
  // Reports read back from stored jobs and events are written again in their own key order.
  operator_::gates::keep_report_key_order();
  services.rich_final_reply = &operator_::gates::node_rich_final_reply;
  services.preview_pages = [data_dir](const Env& env, const std::vector<std::string>& written,
                                      operator_::RunEventSender* events,
                                      const std::shared_ptr<CancelToken>& cancel) {
    operator_::PreviewSettings settings = operator_::preview_settings(env, data_dir);
    settings.cancel = cancel;
    operator_::auto_preview_artifact(settings, written, events);
  };
  services.preview_link = [data_dir](const Env& env, const std::vector<std::string>& files) {
    return operator_::run_end_preview_url(operator_::preview_settings(env, data_dir).uploads_dir, files);
  };
  // The operator's policy lies in the data folder beside the persona its runs update.
  services.local_policy_block = [data_dir](server::AppState& state) {
    return operator_::format_local_policy_block(operator_::load_workspace_local_policy(
        chat::chat_state(state).caches.user_profile_lock, "operator", data_dir));
  };
  services.build_node_project = &operator_::build::build_node_project;
  // One scan cache for the node's runs: a project's static scan is reused for two minutes.
  auto nav_scans = std::make_shared<operator_::checks::NavScanCache>(SystemClock::instance());
  services.semantic_nav_context = [nav_scans](const std::filesystem::path& project,
                                              std::string_view request) {
    return operator_::checks::build_semantic_nav_context(ProcessEnv::instance(), *nav_scans, project,
                                                         request);
  };
  // The operator's workers share the chat lane's slots (three with an online operator model).
  services.worker_slots = [](server::AppState& state) {
    return state.database
               ? operator_::node_operator_worker_slots(*state.database, chat::plan_chat_slots(state))
               : 1u;
  };
  // A run reads only the messages its own account left for it.
  services.take_inbox = [](server::AppState& state, const operator_::RunContext& run) {
    std::vector<std::string> texts;
    if (!state.database) return texts;
    for (auto& entry : operator_::post_operator_inbox_entry(*state.database, state.auth.settings_locks,
                                                            run.account_id, run.session_key))
      texts.push_back(std::move(entry.msg));
    // The person wrote to the run: what it asked them is no longer its own call to make.
    if (!texts.empty()) (void)operator_::owning_run(run).unanswered_questions.take();
    return texts;
  };
  return services;
}

void install_node_operator_services(server::AppState& state, const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = node_operator_services(data_dir);
  operator_::build::add_node_page_services(services, operator_::build::node_page_checks(state, data_dir));
  services.final_cargo_check = [&state, data_dir](const std::vector<std::string>& rs_files,
                                                  const std::optional<std::filesystem::path>& repo_root) {
    return operator_::node_final_cargo_check(state, data_dir, rs_files, repo_root);
  };
  services.read_latest_step_patch = &operator_::execute::read_latest_step_patch;
  services.check_requested_exports = operator_::checks::check_requested_exports;
  operator_::install_operator_services(state, std::move(services));
}

}  // namespace sivo::app
