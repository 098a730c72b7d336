// The plan a build works to, written by the model: one call, no tools, a numbered list of concrete
// steps from the task and the research findings. Taken when the person asks for a plan; every other
// code task works to the fixed code plan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "operator/pipeline_steps/research_phase.h"

namespace sivo::operator_::pipeline_steps {

// The request asks the run to plan before it works ("make a plan first", "a step-by-step plan").
bool request_asks_for_plan(std::string_view request);

struct PlanInputs {
  std::string request;
  std::string model;
  std::string findings;
  std::optional<std::string> context_notes;
  // The task drives an outside application: the plan keeps the named tool as a requirement.
  bool external_tool = false;
  std::chrono::steady_clock::time_point run_start;  // on `clock`
  const Clock* clock = &SystemClock::instance();
};

// The phase's system prompt: the security contract, the run's context notes, the identity, the
// engineering rules and the plan instruction (and the outside-tool addition when it applies).
std::string plan_phase_system_prompt(std::string_view contract, const std::optional<std::string>& notes,
                                     bool external_tool);

enum class PlanEnd { planned, failed, timed_out };
struct PlanOutcome {
  PlanEnd end = PlanEnd::planned;
  std::string text;  // the plan, or why there is none
};

// One model call (temperature 0.3) through the run's door; a reply without text gives the plan
// "No plan generated.". Counts one model call on the run's counter.
boost::asio::awaitable<PlanOutcome> run_plan_phase(PlanInputs in, ResearchPorts& ports,
                                                   uint32_t& iteration_counter);

}  // namespace sivo::operator_::pipeline_steps
