// Scripted stand-ins for the operator's seams (operator/run/service_ports.h), for tests: each holds
// one handler per operation that the test sets. An operation whose handler is unset gives the
// seam's plain answer (none), except the model call and the tool executor, which fail as a node
// without them does, and a route, which is not offered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/run/operator_services.h"
#include "operator/run/service_ports.h"

namespace sivo::operator_::testing {

template <typename T>
using Answer = boost::asio::awaitable<T>;

struct ScriptedRunStarter final : RunStarter {
  std::function<Answer<OperatorResult>(server::AppState&, OperatorRunRequest)> start;

  Answer<OperatorResult> start_run(server::AppState& state, OperatorRunRequest request) override {
    if (!start)
      co_return OperatorResult{.summary = "no operator entry is installed in this node", .status = "error"};
    auto running = start(state, std::move(request));
    co_return co_await std::move(running);
  }
};

struct ScriptedRunCalls final : RunCalls {
  std::function<Answer<Result<nlohmann::json>>(std::shared_ptr<RunContext>, nlohmann::json)> model;
  std::function<Answer<std::string>(std::shared_ptr<RunContext>, std::string, nlohmann::json)> tool;

  Answer<Result<nlohmann::json>> call_model(std::shared_ptr<RunContext> run, nlohmann::json body) override {
    if (!model) co_return fail("no model call is installed in this node");
    auto calling = model(std::move(run), std::move(body));
    co_return co_await std::move(calling);
  }
  Answer<std::string> execute_tool(std::shared_ptr<RunContext> run, std::string name,
                                   nlohmann::json args) override {
    if (!tool) co_return "NOT RUN: no tool executor is installed in this node.";
    auto running = tool(std::move(run), std::move(name), std::move(args));
    co_return co_await std::move(running);
  }
};

// The model choice with the run folder's own lane search unless the test puts its own (or none,
// `resolve_on_lanes` false: the configured port serves).
struct ScriptedModelChoice final : LaneModelChoice {
  std::function<std::string(const RunContext&)> model;
  std::function<uint32_t()> slots;
  bool resolve_on_lanes = true;

  std::string select_model(const NodeReach&, const RunContext& run) override {
    return model ? model(run) : std::string();
  }
  Answer<Result<uint16_t>> resolve_model_port(const NodeReach& node, std::string name,
                                              uint16_t configured) override {
    if (!resolve_on_lanes) co_return configured;
    auto resolving = LaneModelChoice::resolve_model_port(node, std::move(name), configured);
    co_return co_await std::move(resolving);
  }
  uint32_t worker_slots(const NodeReach&) override { return slots ? slots() : 1u; }
};

// The routes with a handler are offered; the others are not.
struct ScriptedNodeRoutes final : NodeRoutes {
  std::function<Answer<OperatorResult>(NodeProjectRequest)> node_project;
  std::function<Answer<TrivialPageOutcome>(TrivialPageRequest)> trivial_page;
  std::function<Answer<WebsiteOutcome>(WebsiteRequest)> website;

  bool offers(NodeRoute route) const override {
    switch (route) {
      case NodeRoute::node_project:
        return static_cast<bool>(node_project);
      case NodeRoute::trivial_page:
        return static_cast<bool>(trivial_page);
      case NodeRoute::single_file_website:
        return static_cast<bool>(website);
    }
    return false;
  }
  Answer<OperatorResult> build_node_project(NodeProjectRequest request) override {
    auto building = node_project(std::move(request));
    co_return co_await std::move(building);
  }
  Answer<TrivialPageOutcome> build_trivial_html_page(TrivialPageRequest request) override {
    auto building = trivial_page(std::move(request));
    co_return co_await std::move(building);
  }
  Answer<WebsiteOutcome> build_single_file_website(WebsiteRequest request) override {
    auto writing = website(std::move(request));
    co_return co_await std::move(writing);
  }
};

struct ScriptedDecisionLane final : DecisionLane {
  std::function<Answer<Result<std::string>>(LaneDecisionAsk)> ask;
  std::function<Answer<std::optional<RequestTags>>(std::string)> tags;

  Answer<Result<std::string>> ask_decision(LaneDecisionAsk question) override {
    if (!ask) co_return fail("no decision lane is installed in this node");
    auto asking = ask(std::move(question));
    co_return co_await std::move(asking);
  }
  Answer<std::optional<RequestTags>> tag_request(std::string text) override {
    if (!tags) co_return std::nullopt;
    auto tagging = tags(std::move(text));
    co_return co_await std::move(tagging);
  }
};

// The stores with the test's learning keeper; with none, what a run learns is kept in the node's
// memory store as the run folder's own stores keep it.
struct ScriptedRunStores final : MemoryRunStores {
  std::function<void(std::string, std::string)> learn;
  std::function<std::vector<std::string>(const RunContext&)> inbox;

  void store_learning(const NodeReach& node, int64_t account, std::string category, std::string line) override {
    if (learn)
      learn(std::move(category), std::move(line));
    else
      MemoryRunStores::store_learning(node, account, std::move(category), std::move(line));
  }
  std::vector<std::string> take_inbox(const NodeReach&, const RunContext& run) override {
    return inbox ? inbox(run) : std::vector<std::string>{};
  }
};

struct ScriptedCodeChecks final : CodeChecks {
  std::function<CargoCheckRun(const std::vector<std::string>&, const std::optional<std::filesystem::path>&)>
      cargo;
  std::function<std::string(const std::filesystem::path&, const std::string&)> step_patch;

  std::optional<CargoCheckRun> final_cargo_check(
      const std::vector<std::string>& rs_files,
      const std::optional<std::filesystem::path>& repo_root) override {
    if (!cargo) return std::nullopt;
    return cargo(rs_files, repo_root);
  }
  std::string read_latest_step_patch(const std::filesystem::path& root, const std::string& base) override {
    return step_patch ? step_patch(root, base) : std::string();
  }
};

// A fresh scripted seam put in the table's slot, for the test to set; the table holds it.
template <typename Scripted, typename Seam>
Scripted& script_seam(std::shared_ptr<Seam>& slot) {
  auto made = std::make_shared<Scripted>();
  Scripted& held = *made;
  slot = std::move(made);
  return held;
}
inline ScriptedRunStarter& script_starter(OperatorServices& services) {
  return script_seam<ScriptedRunStarter>(services.starter);
}
inline ScriptedRunCalls& script_calls(OperatorServices& services) {
  return script_seam<ScriptedRunCalls>(services.calls);
}
inline ScriptedModelChoice& script_models(OperatorServices& services) {
  return script_seam<ScriptedModelChoice>(services.models);
}
inline ScriptedDecisionLane& script_decisions(OperatorServices& services) {
  return script_seam<ScriptedDecisionLane>(services.decisions);
}

}  // namespace sivo::operator_::testing
