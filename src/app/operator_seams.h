// The node's implementations of the operator's seams: the model call and tool executor through the
// node's providers and executor, the operator's model choice and its worker count, the web search
// and video watching of the chat, the chat's decision lanes and tagger, the node's stores (memory,
// the operator inbox, the workspace policy), the code checks of a run and its reports and
// previews. The wiring (operator_wiring.cpp) makes one of each.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/door/seams.h"

namespace sivo::app {

// The calls of the node whose state holds them.
class NodeRunCalls final : public operator_::RunCalls {
 public:
  explicit NodeRunCalls(server::AppState& state) : state_(state) {}
  boost::asio::awaitable<Result<nlohmann::json>> call_model(std::shared_ptr<operator_::RunContext> run,
                                                            nlohmann::json body) override;
  boost::asio::awaitable<std::string> execute_tool(std::shared_ptr<operator_::RunContext> run,
                                                   std::string tool, nlohmann::json args) override;
  boost::asio::awaitable<std::string> execute_build_media_tool(std::shared_ptr<operator_::RunContext> run,
                                                               std::string tool, nlohmann::json args,
                                                               std::filesystem::path entry) override;

 private:
  server::AppState& state_;
};

// The model of the agents and settings in the data folder; the workers share the chat lane's slots
// (three with an online operator model).
class NodeModelChoice final : public operator_::LaneModelChoice {
 public:
  NodeModelChoice(server::AppState& state, std::filesystem::path data_dir)
      : state_(state), data_dir_(std::move(data_dir)) {}
  std::string select_model(const operator_::NodeReach& node, const operator_::RunContext& run) override;
  uint32_t worker_slots(const operator_::NodeReach& node) override;

 private:
  server::AppState& state_;
  std::filesystem::path data_dir_;
};

class NodeWebReach final : public operator_::WebReach {
 public:
  explicit NodeWebReach(server::AppState& state) : state_(state) {}
  boost::asio::awaitable<std::string> search_web_results(std::string query) override;
  boost::asio::awaitable<std::string> learn_skill_from_video(nlohmann::json args) override;
  boost::asio::awaitable<std::string> watch_video_report(nlohmann::json args,
                                                         std::filesystem::path workspace) override;
  boost::asio::awaitable<std::optional<std::string>> review_generated_image(std::string path,
                                                                            std::string request) override;
  boost::asio::awaitable<std::optional<operator_::ImageReviewRecord>> request_vision_image_review(
      std::string path, std::optional<std::string> expected, std::string request) override;

 private:
  server::AppState& state_;
};

class NodeDecisionLane final : public operator_::DecisionLane {
 public:
  explicit NodeDecisionLane(server::AppState& state) : state_(state) {}
  boost::asio::awaitable<Result<std::string>> ask_decision(operator_::LaneDecisionAsk ask) override;
  boost::asio::awaitable<std::optional<operator_::RequestTags>> tag_request(std::string text) override;

 private:
  server::AppState& state_;
};

// The memory store, the operator inbox (a run reads only what its own account left for it) and
// the operator's policy in the data folder beside the persona its runs update.
class NodeRunStores final : public operator_::MemoryRunStores {
 public:
  NodeRunStores(server::AppState& state, std::filesystem::path data_dir)
      : state_(state), data_dir_(std::move(data_dir)) {}
  std::vector<std::string> take_inbox(const operator_::NodeReach& node,
                                      const operator_::RunContext& run) override;
  std::string local_policy_block(const operator_::NodeReach& node) override;
  void ask_memory_filing(const operator_::NodeReach& node, int64_t account) override;

 private:
  server::AppState& state_;
  std::filesystem::path data_dir_;
};

// The navigation context of a run's project, one scan cache for the node's runs (a project's
// static scan is reused for two minutes).
class NodeNavChecks : public operator_::CodeChecks {
 public:
  NodeNavChecks();
  std::string semantic_nav_context(const std::filesystem::path& project, std::string_view request) override;

 private:
  std::shared_ptr<operator_::code_checks::NavScanCache> scans_;
};

// With the navigation context, the checks the node runs in its sandbox and worktrees: the requested
// exports, the final cargo check and the latest step patch.
class NodeCodeChecks final : public NodeNavChecks {
 public:
  NodeCodeChecks(server::AppState& state, std::filesystem::path data_dir)
      : state_(state), data_dir_(std::move(data_dir)) {}
  void check_requested_exports(const std::vector<std::string>& extensions,
                               std::filesystem::file_time_type since, std::string_view home,
                               std::string_view shared_tmp, operator_::PipelineState& st) override;
  std::optional<operator_::CargoCheckRun> final_cargo_check(
      const std::vector<std::string>& rs_files,
      const std::optional<std::filesystem::path>& repo_root) override;
  std::string read_latest_step_patch(const std::filesystem::path& worktree_root,
                                     const std::string& base_head) override;

 private:
  server::AppState& state_;
  std::filesystem::path data_dir_;
};

// The rich reports of the gates and the previews published from the data folder.
class NodeRunReports final : public operator_::RunReports {
 public:
  explicit NodeRunReports(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  std::optional<nlohmann::json> final_report(const operator_::FinalReportAsk& ask) override;
  std::optional<std::string> rich_final_reply(const operator_::RichReplyAsk& ask) override;
  void preview_pages(const Env& env, const std::vector<std::string>& written,
                     operator_::RunEventSender* events, const std::shared_ptr<CancelToken>& cancel,
                     operator_::PublishedPages* published) override;
  std::optional<std::string> preview_link(const Env& env, const std::vector<std::string>& files) override;

 private:
  std::filesystem::path data_dir_;
};

}  // namespace sivo::app
