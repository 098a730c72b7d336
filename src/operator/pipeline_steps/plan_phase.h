// The plan a build works to, written by the model: one call, no tools, a numbered list of concrete
// steps from the task and the research findings. Taken when the person asks for a plan; every other
// code task works to the fixed code plan.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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
  // Whether a plan gives up the application the request names; a plan that does is asked for once
  // more, and one that still does is replaced by the fixed named-tool plan. None: never.
  std::function<bool(std::string_view plan)> abandons_named_tool;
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

// The plan that keeps the named application as the requirement: observe, obtain or launch it, use
// it, export from it, verify or report the blocker.
inline constexpr std::string_view kNamedToolPlan =
    "1. Observe the current machine, desktop, and nearby files for evidence related to the application/tool "
    "named by the user.\n2. Resolve how to obtain, install, or launch that requested application/tool from "
    "current evidence, starting with candidate installer/app/archive paths whose names match the requested "
    "tool.\n3. Run and control the requested application/tool enough to perform the user's requested "
    "work.\n4. Export the requested output artifact from the requested application/tool.\n5. Verify the "
    "artifact objectively and report the exact path, or report the concrete blocker if the requested "
    "application/tool cannot complete it.";

// One model call (temperature 0.3) through the run's door; a reply without text gives the plan
// "No plan generated.". A plan that gives up the named application gets one revision call
// (temperature 0.2) on the same conversation; a failed or empty revision keeps the first plan.
// Counts one model call on the run's counter.
boost::asio::awaitable<PlanOutcome> run_plan_phase(PlanInputs in, ResearchPorts& ports,
                                                   uint32_t& iteration_counter);

}  // namespace sivo::operator_::pipeline_steps
