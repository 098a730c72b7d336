// The node's side of the execute phase: whether the work broker asks a run to yield (its own
// ticket, or the ticket of the run it serves), the budget source of the one compaction engine (the
// window the operator's lane reported, as the lane calls learned it), and the phase's ports on the
// node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "operator/execute/execute_phase.h"
#include "operator/kernel/transcript_compaction.h"
#include "operator/pipeline_steps/step_callables.h"

namespace sivo::server {
struct AppState;
}
namespace sivo::lanes {
struct LaneRuntimeState;
}

namespace sivo::operator_ {
struct OperatorServices;
struct OperatorState;
class WorkBroker;
}  // namespace sivo::operator_

namespace sivo::operator_::execute {

// True while the broker asks the run (or the nearest ancestor holding a ticket) to pause.
bool broker_asks_run_to_yield(const WorkBroker& broker, const RunContext& run);

// The lane's remembered window for the port (0 when never learned; none without lanes) and the
// context mode the chat last dispatched operator work with.
kernel::CompactionBudgetSource lane_compaction_source(const OperatorState& op,
                                                      const lanes::LaneRuntimeState* lanes,
                                                      uint16_t lane_port);

// The phase's ports on the node for one run: the run's model through the operator's services (the
// narration of calls and a stuck run's step back ask the same model), the one tool executor, the
// node's edit checks and the operator's learning. A long run (add_long_run) also waits while the
// broker asks it to yield, reads its lane's compaction budget, takes the person's messages out of
// its inbox and runs blocking work on the blocking pool.
class NodeExecutePorts : public ExecutePorts {
 public:
  NodeExecutePorts(server::AppState& state, std::shared_ptr<RunContext> run);

  void add_long_run(uint16_t lane_port);

  bool has_call_model() const override { return true; }
  boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) override;
  bool has_narrate_calls() const override { return true; }
  boost::asio::awaitable<Result<nlohmann::json>> narrate_calls(nlohmann::json body) override;
  bool has_step_back() const override { return true; }
  boost::asio::awaitable<Result<nlohmann::json>> step_back(nlohmann::json body) override;
  bool has_execute_tool() const override { return true; }
  boost::asio::awaitable<std::string> execute_tool(std::string tool, nlohmann::json args,
                                                   std::string role) override;
  boost::asio::awaitable<ToolCallResult> execute_tool_call(std::string tool, nlohmann::json args,
                                                           std::string role) override;
  EditChecks* edit_checks() override { return edit_checks_.get(); }
  bool has_remember() const override;
  void remember(std::string category, std::string line) override;
  bool should_yield() override;
  kernel::CompactionBudgetSource compaction_source() override;
  std::vector<std::string> take_inbox() override;
  boost::asio::awaitable<void> run_blocking(pipeline_steps::BlockingTask work) override;

 protected:
  server::AppState& state_;
  std::shared_ptr<RunContext> run_;
  std::shared_ptr<OperatorServices> services_;

 private:
  std::shared_ptr<EditChecks> edit_checks_;
  std::optional<uint16_t> long_run_lane_;
};

// The node's ports for a run, without the long-run ones.
std::shared_ptr<NodeExecutePorts> node_execute_ports(server::AppState& state, std::shared_ptr<RunContext> run);

// Makes `ports` a long run's on the run's lane, gives the phase the node's shown intent sentences,
// and the place where a restore keeps what it discards (the node's private temporary folder).
void add_node_long_run_ports(server::AppState& state, NodeExecutePorts& ports, uint16_t lane_port,
                             ExecuteInputs& inputs);

}  // namespace sivo::operator_::execute
