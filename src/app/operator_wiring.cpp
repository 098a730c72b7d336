#include "app/operator_wiring.h"

#include <mutex>

#include "chat/decide/decision_call.h"
#include "chat/decide/local_tagger.h"
#include "core/env.h"
#include "core/time.h"
#include "db/database.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "operator/build/artifact_build.h"
#include "operator/jobs/operator_inbox.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/operator_model_select.h"
#include "operator/run/build_support.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/page_check.h"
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

// The inbox texts of the run's own account for this run or for any run.
std::vector<std::string> take_user_updates(server::AppState& state, const operator_::RunContext& run) {
  std::vector<std::string> texts;
  if (!state.database) return texts;
  for (auto& entry : operator_::post_operator_inbox_entry(*state.database, state.auth.settings_locks,
                                                          run.account_id, run.session_key))
    texts.push_back(std::move(entry.msg));
  return texts;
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
  services.take_user_updates = &take_user_updates;
  services.build_artifact = operator_::build::kernel_artifact_builder({});
  return services;
}

// The kernel's page check: the page rendered and checked in Chromium by the node's verifier, made
// on the first check and kept by the services table (the application state's) from then on. A
// verifier that cannot be made, or a node without its blocking pool, checks nothing ("not run").
operator_::build::PageCheck node_page_check(server::AppState& state, const std::filesystem::path& data_dir) {
  struct Holder {
    std::mutex lock;
    std::unique_ptr<operator_::verify::Verifier> verifier;
    std::string failure;
  };
  auto holder = std::make_shared<Holder>();
  return [&state, holder, data_dir](
             std::filesystem::path page,
             std::string request) -> boost::asio::awaitable<operator_::gates::PageCheckVerdict> {
    using Verdict = operator_::gates::PageCheckVerdict;
    operator_::verify::Verifier* verifier = nullptr;
    {
      std::lock_guard<std::mutex> held(holder->lock);
      if (!holder->verifier && holder->failure.empty()) {
        auto config = operator_::verify::browser_probe_config(ProcessEnv::instance(), data_dir,
                                                              operator_::verify::built_modules_dir());
        if (config)
          holder->verifier = std::make_unique<operator_::verify::Verifier>(std::move(*config));
        else
          holder->failure = config.error().message;
      }
      verifier = holder->verifier.get();
    }
    http::BlockingPool* pool = state.blocking_pool.load();
    if (verifier == nullptr || pool == nullptr) {
      Verdict none;
      none.reason = verifier == nullptr ? "the page checker could not be set up: " + holder->failure
                                        : "the node has no blocking pool for page checks";
      co_return none;
    }
    operator_::verify::RenderProbeRequest probe;
    probe.path = std::move(page);
    probe.request_text = std::move(request);
    const operator_::verify::PageVerdict checked = co_await verifier->check_page(*pool, std::move(probe));
    Verdict verdict;
    switch (checked.status) {
      case operator_::verify::PageStatus::passed:
        verdict.outcome = Verdict::Outcome::passed;
        break;
      case operator_::verify::PageStatus::failed:
        verdict.outcome = Verdict::Outcome::failed;
        verdict.errors.push_back(checked.detail);
        break;
      case operator_::verify::PageStatus::not_run:
        verdict.reason = checked.detail;
        break;
    }
    co_return verdict;
  };
}

void install_node_operator_services(server::AppState& state, const std::filesystem::path& data_dir) {
  operator_::OperatorServices services = node_operator_services(data_dir);
  services.build_artifact = operator_::build::kernel_artifact_builder(node_page_check(state, data_dir));
  operator_::install_operator_services(state, std::move(services));
}

}  // namespace sivo::app
