// The execute phase's ports as a test scripts them: each port the test sets is offered and answers
// as it says; what it leaves unset is not offered, as on a node without it.
#pragma once

#include <functional>
#include <memory>

#include "operator/execute/execute_phase.h"

namespace sivo::operator_::testing {

struct ExecuteScript {
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using ModelCall = std::function<Awaitable<Result<nlohmann::json>>(nlohmann::json body)>;

  ModelCall call_model;
  ModelCall narrate_calls;
  ModelCall step_back;
  std::function<Awaitable<std::optional<kernel::SteerSuggestion>>(kernel::SteerInput)> steer;
  std::function<Awaitable<std::string>(std::string tool, nlohmann::json args, std::string role)> execute_tool;
  // How the person's consent stopped a call that execute_tool answers (none: it was not stopped).
  std::function<std::optional<ConsentStop>(const std::string& tool, const nlohmann::json& args)> consent_stop;
  std::function<Awaitable<code_checks::PostEditOutcome>(execute::EditCheck check)> check_edit;
  std::function<Awaitable<std::optional<std::pair<bool, std::string>>>(std::filesystem::path file,
                                                                       bool benchmark_run)>
      benchmark_tests;
  std::function<void(std::string category, std::string line)> remember;
  std::function<bool()> should_yield;
  std::function<kernel::CompactionBudgetSource()> compaction_source;
  std::function<std::vector<std::string>()> take_inbox;
  std::function<Awaitable<void>(std::function<void()> work)> run_blocking;
};

class ScriptedExecutePorts final : public execute::ExecutePorts, private execute::EditChecks {
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;
  using Base = execute::ExecutePorts;

 public:
  ExecuteScript script;

  bool has_call_model() const override { return static_cast<bool>(script.call_model); }
  Awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) override {
    if (!script.call_model) return Base::call_model(std::move(body));
    return script.call_model(std::move(body));
  }
  bool has_narrate_calls() const override { return static_cast<bool>(script.narrate_calls); }
  Awaitable<Result<nlohmann::json>> narrate_calls(nlohmann::json body) override {
    if (!script.narrate_calls) return Base::narrate_calls(std::move(body));
    return script.narrate_calls(std::move(body));
  }
  bool has_step_back() const override { return static_cast<bool>(script.step_back); }
  Awaitable<Result<nlohmann::json>> step_back(nlohmann::json body) override {
    if (!script.step_back) return Base::step_back(std::move(body));
    return script.step_back(std::move(body));
  }
  bool has_steer() const override { return static_cast<bool>(script.steer); }
  Awaitable<std::optional<kernel::SteerSuggestion>> steer(kernel::SteerInput in) override {
    if (!script.steer) return Base::steer(std::move(in));
    return script.steer(std::move(in));
  }
  bool has_execute_tool() const override { return static_cast<bool>(script.execute_tool); }
  Awaitable<std::string> execute_tool(std::string tool, nlohmann::json args, std::string role) override {
    if (!script.execute_tool) return Base::execute_tool(std::move(tool), std::move(args), std::move(role));
    return script.execute_tool(std::move(tool), std::move(args), std::move(role));
  }
  Awaitable<ToolCallResult> execute_tool_call(std::string tool, nlohmann::json args,
                                              std::string role) override {
    std::optional<ConsentStop> stop = script.consent_stop ? script.consent_stop(tool, args) : std::nullopt;
    auto calling = execute_tool(std::move(tool), std::move(args), std::move(role));
    std::string text = co_await std::move(calling);
    co_return ToolCallResult{.text = std::move(text), .consent_stop = std::move(stop)};
  }
  execute::EditChecks* edit_checks() override { return script.check_edit ? this : nullptr; }
  bool has_remember() const override { return static_cast<bool>(script.remember); }
  void remember(std::string category, std::string line) override {
    if (script.remember) script.remember(std::move(category), std::move(line));
  }
  bool should_yield() override { return script.should_yield && script.should_yield(); }
  kernel::CompactionBudgetSource compaction_source() override {
    return script.compaction_source ? script.compaction_source() : Base::compaction_source();
  }
  std::vector<std::string> take_inbox() override {
    return script.take_inbox ? script.take_inbox() : Base::take_inbox();
  }
  Awaitable<void> run_blocking(std::function<void()> work) override {
    if (!script.run_blocking) return Base::run_blocking(std::move(work));
    return script.run_blocking(std::move(work));
  }

 private:
  Awaitable<code_checks::PostEditOutcome> check_edit(execute::EditCheck check) override {
    return script.check_edit(std::move(check));
  }
  bool has_benchmark_tests() const override { return static_cast<bool>(script.benchmark_tests); }
  Awaitable<std::optional<std::pair<bool, std::string>>> benchmark_tests(std::filesystem::path file,
                                                                         bool benchmark_run) override {
    if (!script.benchmark_tests) return execute::EditChecks::benchmark_tests(std::move(file), benchmark_run);
    return script.benchmark_tests(std::move(file), benchmark_run);
  }
};

// The run's model as a test scripts it: `answer` answers each call; none: no model.
class ScriptedPhaseModel final : public execute::PhaseModel {
 public:
  ScriptedPhaseModel() = default;
  explicit ScriptedPhaseModel(ExecuteScript::ModelCall model) : answer(std::move(model)) {}

  ExecuteScript::ModelCall answer;

  bool has_call_model() const override { return static_cast<bool>(answer); }
  boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) override {
    if (!answer) return PhaseModel::call_model(std::move(body));
    return answer(std::move(body));
  }
};

// Gives the inputs scripted ports (keeping the data the ports held) and returns their script.
inline ExecuteScript& script_execute_ports(execute::ExecuteInputs& inputs) {
  auto scripted = std::dynamic_pointer_cast<ScriptedExecutePorts>(inputs.ports);
  if (!scripted) {
    scripted = std::make_shared<ScriptedExecutePorts>();
    if (inputs.ports) {
      scripted->database = inputs.ports->database;
      scripted->env = inputs.ports->env;
      scripted->shown_intents = inputs.ports->shown_intents;
    }
    inputs.ports = scripted;
  }
  return scripted->script;
}

}  // namespace sivo::operator_::testing
