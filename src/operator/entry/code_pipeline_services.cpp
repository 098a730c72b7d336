#include "operator/entry/code_pipeline_services.h"

#include <algorithm>
#include <atomic>

#include "core/env.h"
#include "core/private_temp.h"
#include "core/time.h"
#include "operator/branches/direct_answer.h"
#include "operator/builder/agentic_review_lane.h"
#include "operator/builder/artifact_build.h"
#include "operator/code_checks/auto_checks.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/execute/degraded_synthesis.h"
#include "operator/execute/execute_phase.h"
#include "operator/execute/final_cargo_gate.h"
#include "operator/execute/intent_sentences.h"
#include "operator/execute/node_long_run.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/app_tool_services.h"
#include "operator/model/operator_state.h"
#include "operator/pipeline_steps/run_plan.h"
#include "operator/run/build_support.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/run/task_hash.h"
#include "operator/shell/code_task_guard.h"
#include "operator/text/request/aims.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

// The code pipeline's execute ports: the node's, with the run's own model call and tool door.
// The awaited calls take named arguments only: the compiler mishandles temporaries in an awaited
// call.
class CodeRunExecutePorts final : public execute::NodeExecutePorts {
 public:
  CodeRunExecutePorts(server::AppState& state, std::shared_ptr<RunContext> run)
      : NodeExecutePorts(state, std::move(run)),
        steerer_(
            builder::node_steerer_lane(operator_services(state)->node, operator_services(state)->data_dir)) {
    env = &ProcessEnv::instance();
  }

  boost::asio::awaitable<Result<json>> call_model(json body) override {
    Result<json> reply = co_await call_run_model(services_->calls, run_, std::move(body));
    co_return reply;
  }
  boost::asio::awaitable<std::string> execute_tool(std::string tool, json args, std::string role) override {
    if (std::optional<std::string> refused = powers_refusal(*run_, tool)) co_return *refused;
    ToolCall call{std::move(tool), std::move(args)};
    std::string result = co_await await_operator_tool_call(state_, ProcessEnv::instance(),
                                                           SystemClock::instance(), run_, std::move(call),
                                                           std::move(role));
    co_return result;
  }
  void remember(std::string category, std::string line) override {
    if (services_->stores)
      services_->stores->store_learning(services_->node, run_->account_id, std::move(category),
                                        redact_for_record(line));
  }
  bool has_steer() const override { return true; }
  boost::asio::awaitable<std::optional<kernel::SteerSuggestion>> steer(kernel::SteerInput in) override {
    return kernel::ask_build_steerer(*steerer_, std::move(in));
  }

 private:
  std::shared_ptr<kernel::ReviewLane> steerer_;
};

}  // namespace

// The code pipeline's hand-off to the execute layer, and its outcome back.
boost::asio::awaitable<ExecuteResult> run_execute_hand_off(server::AppState& state, ExecuteHandOff hand) {
  namespace ex = execute;
  ex::ExecuteInputs in;
  in.request = hand.task;
  in.findings = hand.findings;
  in.plan = hand.plan_text;
  int n = 0;
  for (auto& step : pipeline_steps::plan_steps(hand.plan_text))
    in.plan_steps.push_back(ex::PlanStep{.id = std::to_string(++n), .description = std::move(step)});
  for (const auto& item : hand.todo) {
    in.todo.push_back(todo_item_text(item));
    if (item.value("status", "") == "completed") in.todo_done.push_back(in.todo.back());
  }
  in.worktree_root = hand.worktree ? hand.worktree->project_dir : hand.project_dir;
  std::error_code ec;
  if (std::filesystem::exists(hand.plan_path, ec)) in.run_plan_path = hand.plan_path;
  in.goal_root_hash = goal_root_hash(hand.run->core_request);
  in.model = hand.model;
  in.model_port = hand.model_port;
  in.server_port = hand.server_port;
  in.clock = state.auth.clock;
  in.run_started = hand.run_start;
  in.shared_iterations = std::make_shared<std::atomic<uint32_t>>(hand.iterations);
  in.extra_guidance = hand.context_notes;
  if (const std::shared_ptr<OperatorServices> services = operator_services(state); services && services->stores) {
    auto load = [services] { return services->stores->local_policy_block(services->node); };
    auto loading = server::run_blocking_work(state, std::move(load));
    in.local_policy = co_await std::move(loading);
  }
  in.has_required_outputs = hand.names_its_outputs;
  in.hooks = std::move(hand.hooks);
  // The phase's doors: the run's model call and the executor under the phase's role (the shell and
  // desktop tools held back from a run of another origin as the run's own door does); what the
  // phase learns goes to the learning store redacted, as research's does; the build steerer; and
  // the guards of a long run: the broker's pause, git checkpoints in the run's own worktree, the
  // compaction budget of the run's lane.
  std::shared_ptr<RunContext> run = hand.run;
  auto ports = std::make_shared<CodeRunExecutePorts>(state, run);
  in.trace = hand.trace;
  in.isolated_worktree = hand.worktree.has_value();
  ex::add_node_long_run_ports(state, *ports, hand.model_port, in);
  in.ports = std::move(ports);
  std::shared_ptr<std::atomic<uint32_t>> iterations = in.shared_iterations;
  ex::ExecuteOutcome out = co_await ex::run_execute_phase(std::move(in), *hand.run);
  ExecuteResult result;
  switch (out.end) {
    case ex::ExecuteEnd::completed:
      result.end = ExecuteEnd::completed;
      break;
    case ex::ExecuteEnd::failed:
      result.end = ExecuteEnd::failed;
      break;
    case ex::ExecuteEnd::timed_out:
      result.end = ExecuteEnd::timed_out;
      break;
    case ex::ExecuteEnd::cancelled:
      result.end = ExecuteEnd::cancelled;
      break;
    case ex::ExecuteEnd::finished_early:
      result.end = ExecuteEnd::finished_early;
      break;
  }
  result.text = std::move(out.text);
  result.iterations = std::max(iterations->load(), out.iterations);
  result.checkpointed = out.checkpointed;
  result.ends_run = out.ends_run;
  result.files_changed = std::move(hand.files_changed);
  for (auto& f : out.touched_files)
    if (std::ranges::find(result.files_changed, f) == result.files_changed.end())
      result.files_changed.push_back(f);
  result.issues = std::move(hand.issues);
  // Execution that degraded ends with a tool-less answer from what the run found and planned.
  ex::SynthesisInputs synthesis{
      .task = hand.task,
      .findings = hand.findings,
      .plan = hand.plan_text,
      .models = {hand.model},
      .answer = [services = operator_services(state), run](
                    std::string model, std::string prompt) -> boost::asio::awaitable<Result<std::string>> {
        auto answering = answer_with_learned_preferences(*services, run, std::move(model), std::move(prompt));
        Result<std::string> answer = co_await std::move(answering);
        co_return answer;
      }};
  const bool own_source = is_own_source_repo_task(run->core_request, run->request_read());
  auto synthesizing =
      ex::synthesize_degraded_result(result, std::move(synthesis), own_source, hand.names_its_outputs);
  (void)co_await std::move(synthesizing);
  co_return result;
}

// The live lines of research steps: one first-person sentence of intent per tool call, asked of
// the run's model.
boost::asio::awaitable<std::vector<std::string>> run_intent_sentences(
    std::shared_ptr<RunCalls> run_calls, std::shared_ptr<RunContext> run, std::string model,
    std::string request, std::vector<std::pair<std::string, json>> calls) {
  execute::ModelCall call_model = [run_calls, run](json body) -> boost::asio::awaitable<Result<json>> {
    Result<json> reply = co_await call_run_model(run_calls, run, std::move(body));
    co_return reply;
  };
  auto writing = execute::model_intent_sentences(std::move(call_model), std::move(model), std::move(request),
                                                 std::move(calls));
  std::vector<std::string> sentences = co_await std::move(writing);
  co_return sentences;
}

// The final source gate: every written file read by its own language's checker, cargo in the shell
// sandbox.
std::vector<std::string> check_written_files_in_node(const NodeReach& node,
                                                     const std::vector<std::string>& files) {
  code_checks::CodeCheckServices checks{ProcessEnv::instance(), node_script_parser()};
  if (sandbox::ShellSandbox* shell = node_shell_sandbox(node, ProcessEnv::instance()))
    checks.sandbox = code_checks::shell_sandbox_wrap(*shell, kOwnerAccountId, ProcessEnv::instance());
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  return code_checks::run_auto_checks_for_files(checks, paths);
}

// The final cargo gate: cargo check in the shell sandbox, a worktree run's target folder shared by
// the runs on its repository.
CargoCheckRun node_final_cargo_check(const NodeReach& node, const std::filesystem::path& data_dir,
                                     const std::vector<std::string>& rs_files,
                                     const std::optional<std::filesystem::path>& repo_root) {
  std::optional<std::filesystem::path> target_dir;
  if (repo_root)
    if (Result<std::filesystem::path> temp = ensure_private_temp_root(data_dir))
      target_dir = operator_target_cache_dir(*temp, *repo_root);
  code_checks::CodeCheckServices checks{ProcessEnv::instance(), node_script_parser()};
  if (sandbox::ShellSandbox* shell = node_shell_sandbox(node, ProcessEnv::instance()))
    checks.sandbox = code_checks::shell_sandbox_wrap(*shell, kOwnerAccountId, ProcessEnv::instance());
  return execute::run_final_cargo_check(checks, rs_files, target_dir);
}

}  // namespace sivo::operator_
