#include "app/operator_seams.h"

#include "chat/decide/decision_call.h"
#include "chat/decide/local_tagger.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/chat_state.h"
#include "chat/turn/image_review.h"
#include "chat/turn/video_watch_services.h"
#include "chat/web/search_results_text.h"
#include "core/env.h"
#include "core/time.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/model.h"
#include "operator/door/run.h"
#include "operator/door/seams.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::app {

using nlohmann::json;
namespace fs = std::filesystem;

boost::asio::awaitable<Result<json>> NodeRunCalls::call_model(std::shared_ptr<operator_::RunContext> run,
                                                              json body) {
  server::AppState& state = state_;
  auto work = [&state, run = std::move(run), body = std::move(body)] {
    return operator_::call_operator_model_for_run(state, ProcessEnv::instance(), SystemClock::instance(), run,
                                                  body);
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

boost::asio::awaitable<std::string> NodeRunCalls::execute_tool(std::shared_ptr<operator_::RunContext> run,
                                                               std::string tool, json args) {
  operator_::ToolCall call{std::move(tool), std::move(args)};
  co_return co_await operator_::await_operator_tool_call(
      state_, ProcessEnv::instance(), SystemClock::instance(), std::move(run), std::move(call));
}

boost::asio::awaitable<std::string> NodeRunCalls::execute_build_media_tool(
    std::shared_ptr<operator_::RunContext> run, std::string tool, json args, fs::path entry) {
  operator_::ToolCall call{std::move(tool), std::move(args)};
  co_return co_await operator_::await_operator_tool_call(state_, ProcessEnv::instance(),
                                                         SystemClock::instance(), std::move(run),
                                                         std::move(call), "operator", std::move(entry));
}

std::string NodeModelChoice::select_model(const operator_::NodeReach& node,
                                          const operator_::RunContext& run) {
  return operator_::node_operator_model(node, run, data_dir_);
}

uint32_t NodeModelChoice::worker_slots(const operator_::NodeReach&) {
  server::AppState& state = state_;
  return state.database ? operator_::node_operator_worker_slots(*state.database, chat::plan_chat_slots(state))
                        : 1u;
}

boost::asio::awaitable<std::string> NodeWebReach::search_web_results(std::string query) {
  server::AppState& state = state_;
  auto searching = chat::web::search_web_results(state, std::move(query));
  co_return co_await std::move(searching);
}

boost::asio::awaitable<std::string> NodeWebReach::watch_video_report(json args,
                                                                     std::filesystem::path workspace) {
  server::AppState& state = state_;
  auto watching = chat::watch_video_report_text(
      state, std::move(args), 4000,
      workspace.empty() ? std::nullopt : std::optional<std::filesystem::path>(std::move(workspace)));
  co_return co_await std::move(watching);
}

boost::asio::awaitable<std::string> NodeWebReach::learn_skill_from_video(json args) {
  server::AppState& state = state_;
  auto learning = chat::learn_skill_from_video_text(state, std::move(args));
  co_return co_await std::move(learning);
}

// The chat's picture review (the vision lane reads and judges the picture).
boost::asio::awaitable<std::optional<std::string>> NodeWebReach::review_generated_image(std::string path,
                                                                                        std::string request) {
  server::AppState& state = state_;
  // The review holds the services by reference: they live in this frame until it is done.
  const chat::ImageDescriptionServices vision = chat::node_image_description_services(state);
  auto reviewing = chat::review_generated_image_text(vision, std::move(path), std::move(request));
  co_return co_await std::move(reviewing);
}

// The operator's self-review of a picture its image tool made: the chat's verdict, as the run reads it.
boost::asio::awaitable<std::optional<operator_::ImageReviewRecord>> NodeWebReach::request_vision_image_review(
    std::string path, std::optional<std::string> expected, std::string request) {
  server::AppState& state = state_;
  const chat::ImageDescriptionServices vision = chat::node_image_description_services(state);
  auto reviewing = chat::review_generated_image(vision, std::move(path), std::move(request), std::move(expected));
  std::optional<chat::GeneratedImageReview> review = co_await std::move(reviewing);
  if (!review) co_return std::nullopt;
  co_return operator_::ImageReviewRecord{.text_seen = std::move(review->text_seen),
                                         .legible = review->legible,
                                         .matches_intent = review->matches_intent,
                                         .quality_ok = review->quality_ok,
                                         .issues = std::move(review->issues)};
}

boost::asio::awaitable<Result<std::string>> NodeDecisionLane::ask_decision(operator_::LaneDecisionAsk ask) {
  server::AppState& state = state_;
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

boost::asio::awaitable<std::optional<operator_::RequestTags>> NodeDecisionLane::tag_request(
    std::string text) {
  server::AppState& state = state_;
  if (!state.lanes) co_return std::nullopt;
  const chat::DecisionLanes lanes = chat::DecisionLanes::for_state(state, nullptr);
  std::optional<chat::LocalTurnTags> tags =
      co_await chat::classify_turn_locally(lanes.reach, state.lanes->ports.tagger, std::move(text));
  if (!tags) co_return std::nullopt;
  co_return operator_::RequestTags{std::move(tags->gating), std::move(tags->advisory_class_a)};
}

std::vector<std::string> NodeRunStores::take_inbox(const operator_::NodeReach& node,
                                                   const operator_::RunContext& run) {
  std::vector<std::string> texts;
  db::Database* database = node.database();
  if (database == nullptr || node.auth == nullptr) return texts;
  for (auto& entry : operator_::post_operator_inbox_entry(*database, node.auth->settings_locks,
                                                          run.account_id, run.session_key))
    texts.push_back(std::move(entry.msg));
  // The person wrote to the run: what it asked them is no longer its own call to make.
  if (!texts.empty()) (void)operator_::owning_run(run).unanswered_questions.take();
  return texts;
}

std::string NodeRunStores::local_policy_block(const operator_::NodeReach&) {
  return operator_::format_local_policy_block(operator_::load_workspace_local_policy(
      chat::chat_state(state_).caches.user_profile_lock, "operator", data_dir_));
}

void NodeRunStores::ask_memory_filing(const operator_::NodeReach&, int64_t account) {
  chat::ask_for_memory_filing(state_, account);
}

NodeNavChecks::NodeNavChecks()
    : scans_(std::make_shared<operator_::code_checks::NavScanCache>(SystemClock::instance())) {}

std::string NodeNavChecks::semantic_nav_context(const std::filesystem::path& project,
                                                std::string_view request) {
  return operator_::code_checks::build_semantic_nav_context(ProcessEnv::instance(), *scans_, project, request);
}

void NodeCodeChecks::check_requested_exports(const std::vector<std::string>& extensions,
                                             std::filesystem::file_time_type since, std::string_view home,
                                             std::string_view shared_tmp, operator_::PipelineState& st) {
  operator_::code_checks::check_requested_exports(extensions, since, home, shared_tmp, st);
}

std::optional<operator_::CargoCheckRun> NodeCodeChecks::final_cargo_check(
    const std::vector<std::string>& rs_files, const std::optional<std::filesystem::path>& repo_root) {
  return operator_::node_final_cargo_check(operator_::operator_services(state_)->node, data_dir_, rs_files,
                                           repo_root);
}

std::string NodeCodeChecks::read_latest_step_patch(const std::filesystem::path& worktree_root,
                                                   const std::string& base_head) {
  return operator_::execute::read_latest_step_patch(worktree_root, base_head);
}

std::optional<json> NodeRunReports::final_report(const operator_::FinalReportAsk& ask) {
  return operator_::run_gates::node_final_report(ask);
}

std::optional<std::string> NodeRunReports::rich_final_reply(const operator_::RichReplyAsk& ask) {
  return operator_::run_gates::node_rich_final_reply(ask);
}

void NodeRunReports::preview_pages(const Env& env, const std::vector<std::string>& written,
                                   operator_::RunEventSender* events,
                                   const std::shared_ptr<CancelToken>& cancel,
                                   operator_::PublishedPages* published) {
  operator_::PreviewSettings settings = operator_::preview_settings(env, data_dir_);
  settings.cancel = cancel;
  settings.published = published;
  operator_::auto_preview_artifact(settings, written, events);
}

std::optional<std::string> NodeRunReports::preview_link(const Env& env,
                                                        const std::vector<std::string>& files) {
  return operator_::run_end_preview_url(operator_::preview_settings(env, data_dir_).uploads_dir, files);
}

}  // namespace sivo::app
