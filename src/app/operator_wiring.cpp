#include "app/operator_wiring.h"

#include "chat/decide/decision_call.h"
#include "chat/decide/local_tagger.h"
#include "core/env.h"
#include "core/time.h"
#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "operator/build/artifact_build.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/operator_model_select.h"
#include "operator/run/build_support.h"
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
  const chat::DecisionLanes lanes = chat::DecisionLanes::for_state(state, nullptr);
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

std::string select_model(server::AppState& state, const operator_::RunContext& run) {
  if (!state.database) return {};
  providers::ProviderCallScope scope;
  scope.enforced_model = run.model_override;
  db::Database& db = *state.database;
  operator_::OperatorModelSelectServices services{db, nullptr, ProcessEnv::instance(), scope};
  services.operator_agent_model = [&db] { return operator_::operator_agent_model(db); };
  return operator_::select_operator_model(services);
}

}  // namespace

operator_::OperatorServices node_operator_services(const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = operator_::default_operator_services();
  services.data_dir = data_dir;
  services.call_model = &call_model;
  services.execute_tool = &execute_tool;
  services.ask_decision = &ask_decision;
  services.tag_request = &tag_request;
  services.select_model = &select_model;
  services.build_artifact = operator_::build::kernel_artifact_builder({});
  return services;
}

void install_node_operator_services(server::AppState& state, const std::filesystem::path& data_dir) {
  operator_::install_operator_services(state, node_operator_services(data_dir));
}

}  // namespace sivo::app
