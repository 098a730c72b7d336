#include "operator/pipeline_steps/plan_phase.h"

#include <fmt/format.h>

#include <array>

#include "core/log.h"
#include "core/text.h"
#include "operator/pipeline_steps/prompt_blocks.h"

namespace sivo::operator_::pipeline_steps {

using nlohmann::json;

namespace {

constexpr std::string_view kSep = "\n\n---\n\n";

// A run that has been going for more than thirty days is not planned any more.
constexpr std::chrono::seconds kPlanWallBound{2'592'000};

constexpr std::string_view kPlanInstruction =
    "You are Sivo Operator in PLAN phase. Create a numbered step-by-step plan.\n"
    "Output a numbered list (1. 2. 3. etc.) of specific actions to take.\n"
    "Be concrete — mention exact files, functions, and changes.\n"
    "For fresh website/app/full-stack/game tasks, explicitly include how Rarerorid, starter projects, or "
    "studio apps should help.\n"
    "For larger tasks, explicitly split research/design/frontend/backend/verification work so execution can "
    "parallelize where useful.\n"
    "Include verification commands and Playwright/browser checks when the task touches UI, Dashboard, "
    "Rarerorid, media surfaces, or user workflows.\n"
    "Do NOT use tool calls in this phase. Just output the plan.";

constexpr std::string_view kExternalToolAddition =
    "\nFor external tool tasks, plan from the evidence you found: observe the machine, resolve missing "
    "pieces, choose a workable route, perform the requested work, and verify the final output. If the user "
    "named a specific external application or tool, keep that named tool as a requirement unless your "
    "evidence shows a concrete blocker after checking current install/run options. Do not plan a substitute "
    "deliverable as success unless the user explicitly allowed substitutes. Do not preselect the route "
    "before researching it.";

constexpr std::string_view kRevisionInstruction =
    "Revise the plan. The user named a specific external application/tool, so do not declare it blocked "
    "from memory and do not plan a substitute deliverable as success. First plan concrete current-state "
    "checks and install/run attempts for the named tool. If those later prove blocked, the correct "
    "deliverable is a concrete blocker report, not a substitute artifact, unless the user explicitly "
    "allows substitutes.";

// The text of a reply's message, none when it holds no text.
std::optional<std::string> reply_text(const json& reply) {
  const json content = reply_message(reply).value("content", json());
  if (!content.is_string() || text::trim(content.get<std::string>()).empty()) return std::nullopt;
  return content.get<std::string>();
}

}  // namespace

bool request_asks_for_plan(std::string_view request) {
  const std::string lower = text::to_lower(request);
  static constexpr std::array kAsks = {
      "plan first",   "make a plan",       "write a plan",      "draft a plan",   "create a plan",
      "come up with a plan", "propose a plan", "outline a plan", "step-by-step plan", "step by step plan",
      "plan it out",  "plan before",       "plan the change",   "plan the fix",
  };
  for (const std::string_view ask : kAsks)
    if (lower.find(ask) != std::string::npos) return true;
  return false;
}

std::string plan_phase_system_prompt(std::string_view contract, const std::optional<std::string>& notes,
                                     bool external_tool) {
  std::string system;
  if (!text::trim(contract).empty()) system += std::string(contract) + std::string(kSep);
  if (notes) system += *notes + std::string(kSep);
  system += std::string(operator_identity_block()) + "\n\n" + std::string(engineering_rules_block()) +
            std::string(kSep) + std::string(kPlanInstruction);
  if (external_tool) system += kExternalToolAddition;
  return system;
}

boost::asio::awaitable<PlanOutcome> run_plan_phase(PlanInputs in, ResearchPorts& ports,
                                                   uint32_t& iteration_counter) {
  if (in.clock->steady_now() - in.run_start > kPlanWallBound)
    co_return PlanOutcome{PlanEnd::timed_out, "Timed out during plan phase."};
  ++iteration_counter;
  const std::string contract = security_contract_text();
  const std::string system = plan_phase_system_prompt(contract, in.context_notes, in.external_tool);
  log::out(fmt::format("[OperatorSysBreakdown] phase=plan guardian={}c ctx={}c total_system={}c findings={}c",
                       contract.size(), in.context_notes ? in.context_notes->size() : 0, system.size(),
                       in.findings.size()));
  const std::string user = "Task: " + in.request + "\n\nResearch findings:\n" + in.findings +
                           "\n\nCreate a step-by-step plan to complete this task. Use a numbered list.";
  json body = {{"model", in.model},
               {"messages", json::array({{{"role", "system"}, {"content", system}},
                                         {{"role", "user"}, {"content", user}}})},
               {"stream", false},
               // The plan is text only: no tool is offered to the model in this phase.
               {"tool_choice", "none"},
               {"options", {{"temperature", 0.3}, {"num_predict", 4096}}}};
  // A copy: a revision continues this very conversation.
  auto calling = ports.call_model(body);
  Result<json> reply = co_await std::move(calling);
  if (!reply) co_return PlanOutcome{PlanEnd::failed, reply.error().message};
  std::string plan = reply_text(*reply).value_or("No plan generated.");
  if (!in.abandons_named_tool || !in.abandons_named_tool(plan)) co_return PlanOutcome{PlanEnd::planned, plan};
  log::out("[Operator] the plan gives up the named tool; asking for a revision");
  body["messages"].push_back({{"role", "assistant"}, {"content", plan}});
  body["messages"].push_back({{"role", "user"}, {"content", std::string(kRevisionInstruction)}});
  body["options"]["temperature"] = 0.2;
  auto revising = ports.call_model(std::move(body));
  Result<json> revised = co_await std::move(revising);
  if (revised)
    if (std::optional<std::string> text = reply_text(*revised)) plan = std::move(*text);
  if (in.abandons_named_tool(plan)) plan = std::string(kNamedToolPlan);
  co_return PlanOutcome{PlanEnd::planned, plan};
}

}  // namespace sivo::operator_::pipeline_steps
