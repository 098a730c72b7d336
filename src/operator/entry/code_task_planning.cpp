#include "operator/entry/code_task_planning.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "db/stores/operator_resume_states.h"
#include "operator/code_checks/run_helpers.h"
#include "operator/entry/code_pipeline.h"
#include "operator/entry/code_pipeline_services.h"
#include "operator/entry/named_tool_plan.h"
#include "operator/execute/desktop_bootstrap.h"
#include "operator/execute/named_tools.h"
#include "operator/pipeline_steps/plan_phase.h"
#include "operator/pipeline_steps/project_tests.h"
#include "operator/pipeline_steps/research_phase.h"
#include "operator/pipeline_steps/run_plan.h"
#include "operator/run/dispatch.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_context.h"
#include "operator/run/task_hash.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/shapes.h"
#include "operator/text/small_text.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
namespace br = pipeline_steps;
using nlohmann::json;

// What the run's parallel pieces found goes first, as facts the run builds on.
std::string with_fan_out_findings(const RunContext& ctx, const std::string& text) {
  if (ctx.fan_out_findings.empty()) return text;
  std::string out = "[Findings of the pieces worked on in parallel - established facts to build on]\n" +
                    ctx.fan_out_findings;
  if (!text.empty()) out += "\n\n" + text;
  return out;
}

namespace {

// The project tests itself from its own folder (a test file's folder alone may miss its set-up).
boost::asio::awaitable<std::optional<br::ProjectTestCommand>> project_test_command(PipelineRun& p) {
  auto find = [project = p.project] {
    br::ProjectTestSetupCache cache;
    cache.find({}, project);
    return cache.setup();
  };
  co_return co_await server::run_blocking_work(p.state, std::move(find));
}

// The research phase's doors on a run: its model call and tool door, its panel, its cancel as the
// take-over, its repeat history, its intent sentences and the operator's learning (redacted).
class RunResearchPorts final : public br::ResearchPorts {
 public:
  RunResearchPorts(std::shared_ptr<RunCalls> calls, std::shared_ptr<RunContext> run,
                   std::function<void(json)> emit, std::shared_ptr<RunStores> stores, NodeReach node,
                   std::string model, std::string request)
      : calls_(std::move(calls)),
        run_(std::move(run)),
        emit_(std::move(emit)),
        stores_(std::move(stores)),
        node_(node),
        model_(std::move(model)),
        request_(std::move(request)) {}

  boost::asio::awaitable<Result<json>> call_model(json body) override {
    return call_run_model(calls_, run_, std::move(body));
  }
  // The run's model call watches the moment and cuts the turn there.
  boost::asio::awaitable<Result<json>> call_model_until(json body,
                                                        std::chrono::steady_clock::time_point due) override {
    const ModelTurnDeadline cut(*run_, due);
    auto calling = call_run_model(calls_, run_, std::move(body));
    Result<json> reply = co_await std::move(calling);
    co_return reply;
  }
  boost::asio::awaitable<std::string> run_tool(std::string tool, json args) override {
    return run_operator_tool(calls_, run_, std::move(tool), std::move(args));
  }
  void emit(json event) override {
    if (emit_) emit_(std::move(event));
  }
  bool take_over() override { return run_->is_cancelled(); }
  uint32_t bump_repeat(const std::string& key) override { return run_->repeat_counts.bump(key); }
  void store_learning(std::string category, std::string line) override {
    if (stores_) stores_->store_learning(node_, run_->account_id, std::move(category), redact_for_record(line));
  }
  boost::asio::awaitable<std::vector<std::string>> narrate_calls(
      std::vector<std::pair<std::string, json>> calls) override {
    return run_intent_sentences(calls_, run_, model_, request_, std::move(calls));
  }
  bool turns_to_substitutes(const std::vector<std::pair<std::string, json>>& calls) override {
    return execute::adjacent_product_calls(request_, calls);
  }

 private:
  std::shared_ptr<RunCalls> calls_;
  std::shared_ptr<RunContext> run_;
  std::function<void(json)> emit_;
  std::shared_ptr<RunStores> stores_;
  NodeReach node_;
  std::string model_;
  std::string request_;
};

// Research with the tree read-only: the findings, or none when the run ends here (its state says why).
boost::asio::awaitable<std::optional<std::string>> research_step(PipelineRun& p, const Run& run,
                                                                 const std::optional<std::string>& notes,
                                                                 bool drives_computer) {
  std::shared_ptr<RunContext> ctx = p.ctx;
  server::AppState& state = p.state;
  const OperatorServices& services = p.services;
  RunResearchPorts ports(services.calls, ctx, p.emit, services.stores, services.node, run.frame.model,
                         p.core);
  std::string policy;
  if (services.stores) {
    auto load = [&services] { return services.stores->local_policy_block(services.node); };
    auto loading = server::run_blocking_work(state, std::move(load));
    policy = co_await std::move(loading);
  }
  br::ResearchInputs rin{.request = p.task,
                         .model = run.frame.model,
                         .project_context = notes,
                         .local_policy = std::move(policy),
                         .parallel_findings = ctx->fan_out_findings,
                         .run_start = run.frame.started,
                         .clock = p.state.auth.clock,
                         .drives_computer = drives_computer,
                         .whole_project = p.read.how_much == "whole_project",
                         .env = &p.env};
  // A run that drives the computer first looks at the desktop and the local candidates of the
  // application it names, and keeps to that application until evidence of it is found.
  if (drives_computer) {
    rin.first_look = execute::baseline_observation_calls(p.task);
    for (auto& probe : execute::candidate_inspection_calls(p.task))
      rin.first_look.push_back(std::move(probe));
    if (execute::request_names_application(p.task)) rin.named_terms = execute::named_tool_words(p.task);
  }
  ctx->read_only_tools = true;
  br::ResearchOutcome researched;
  try {
    researched = co_await br::run_research_phase(rin, ports, p.st.iterations, *p.trace);
  } catch (...) {
    ctx->read_only_tools = false;
    throw;
  }
  ctx->read_only_tools = false;
  if (ctx->is_cancelled()) {
    p.st.summary = "Operator cancelled during research.";
    p.st.final_status = "cancelled";
    co_return std::nullopt;
  }
  if (researched.end == br::ResearchEnd::completed) {
    // The run is past research: a run of the task after an interruption starts from these findings.
    if (state.database) {
      db::ResumeCheckpoint row{.task_hash = operator_resume_key(ctx->account_id, ctx->core_request),
                               .task = ctx->core_request,
                               .phase = "plan",
                               .findings = researched.text,
                               .iterations = p.st.iterations,
                               .status = "active"};
      if (ctx->conversation_id >= 1) row.conversation_id = ctx->conversation_id;
      auto keep = [&state, row] { (void)db::save_operator_resume_state(*state.database, row); };
      co_await server::run_blocking_work(state, std::move(keep));
    }
    co_return researched.text;
  }
  if (researched.end == br::ResearchEnd::failed && br::is_local_model_endpoint_error(researched.text)) {
    p.emit({{"type", "op_thinking"},
            {"label", "research hit a local-model issue; planning from the task and project context"}});
    co_return "RESEARCH DEGRADED: backend failure during research (" + researched.text +
        "). Continue with task-only planning and existing project context.";
  }
  if (researched.end == br::ResearchEnd::failed) {
    p.st.summary = "Research phase failed: " + researched.text;
    p.st.final_status = "error";
  } else if (researched.end == br::ResearchEnd::timed_out) {
    p.st.summary = "Timed out during research phase.";
    p.st.final_status = "timeout";
  } else {
    p.st.summary = researched.text;
    p.st.final_status = "cancelled";
  }
  co_return std::nullopt;
}

// The model's plan for a request that asked for one: none when the run ends here (its state says
// why). An accepted plan is saved with the findings, so a run of the task after an interruption
// resumes it.
boost::asio::awaitable<std::optional<std::string>> model_plan_step(PipelineRun& p, const Run& run,
                                                                   const std::string& findings,
                                                                   const std::optional<std::string>& notes,
                                                                   bool drives_computer) {
  RunResearchPorts ports(p.services.calls, p.ctx, p.emit, p.services.stores, p.services.node, run.frame.model,
                         p.core);
  br::PlanInputs in{.request = p.task,
                    .model = run.frame.model,
                    .findings = findings,
                    .context_notes = notes,
                    .external_tool = drives_computer,
                    .run_start = run.frame.started,
                    .clock = p.state.auth.clock,
                    .abandons_named_tool = [task = p.task, drives_computer](std::string_view plan) {
                      return plan_abandons_named_tool(task, plan, drives_computer);
                    }};
  br::PlanOutcome planned = co_await br::run_plan_phase(std::move(in), ports, p.st.iterations);
  if (planned.end == br::PlanEnd::timed_out) {
    p.emit({{"type", "op_error"}, {"error", planned.text}});
    p.st.summary = planned.text;
    p.st.final_status = "timeout";
    co_return std::nullopt;
  }
  if (planned.end == br::PlanEnd::failed) {
    p.emit({{"type", "op_error"}, {"error", planned.text}});
    p.st.summary = "Plan phase failed: " + planned.text;
    p.st.final_status = "error";
    co_return std::nullopt;
  }
  if (p.state.database) {
    db::ResumeCheckpoint row{.task_hash = operator_resume_key(p.ctx->account_id, p.ctx->core_request),
                             .task = p.ctx->core_request,
                             .phase = "execute",
                             .findings = findings,
                             .plan = planned.text,
                             .iterations = p.st.iterations,
                             .status = "active"};
    if (p.ctx->conversation_id >= 1) row.conversation_id = p.ctx->conversation_id;
    auto keep = [&state = p.state, row] { (void)db::save_operator_resume_state(*state.database, row); };
    co_await server::run_blocking_work(p.state, std::move(keep));
  }
  co_return planned.text;
}

// The acceptance criteria of the build's brief, when it has two or more: the run's plan contract.
std::vector<std::string> brief_criteria(const std::optional<json>& spec) {
  std::vector<std::string> criteria;
  if (!spec || !spec->contains("acceptance") || !(*spec)["acceptance"].is_array()) return criteria;
  for (const json& c : (*spec)["acceptance"])
    if (c.is_string()) criteria.push_back(c.get<std::string>());
  if (criteria.size() < 2) criteria.clear();
  return criteria;
}

// The plan of a code task and its plan file; false when the file could not be written (the run's
// state says so). A build with a brief works to its acceptance criteria, else to the plan's steps.
bool write_plan(PipelineRun& p, const std::string& plan_text, const fs::path& plan_path, bool resumed,
                const std::optional<json>& spec) {
  const size_t steps = br::plan_steps(plan_text).size();
  p.emit({{"type", "op_thinking"},
          {"label",
           steps > 1 ? fmt::format("plan ready: {} step(s) mapped out", steps) : std::string("plan ready")}});
  std::vector<br::RunPlanItem> items = code_checks::spec_acceptance_items(brief_criteria(spec));
  if (items.empty()) items = br::plan_steps_to_items(br::plan_steps(plan_text));
  if (items.empty()) return true;
  // A resumed run keeps the plan file it finds, with the items that already passed.
  if (resumed) {
    auto kept = br::load_run_plan(plan_path);
    if (!kept) {
      p.emit({{"type", "op_error"}, {"error", kept.error().message}});
      p.st.summary = "Persistent run plan failed: " + kept.error().message;
      p.st.final_status = "error";
      return false;
    }
    if (*kept) {
      p.emit(br::run_plan_event(plan_path, **kept, true));
      return true;
    }
  }
  if (Status saved = br::save_run_plan(plan_path, items); !saved) {
    p.emit({{"type", "op_error"}, {"error", saved.error().message}});
    p.st.summary = "Persistent run plan failed: " + saved.error().message;
    p.st.final_status = "error";
    return false;
  }
  p.emit(br::run_plan_event(plan_path, items, true));
  return true;
}

}  // namespace

// The findings the plan works from: those a run of this task that stopped past its research
// handed on (research is skipped), else the research step's; empty when the run was cancelled
// before research, none when the run ends here (its state says why).
boost::asio::awaitable<std::optional<std::string>> code_findings(PipelineRun& p, const Run& run,
                                                                 const std::optional<ResumedRun>& resumed,
                                                                 const std::optional<std::string>& notes,
                                                                 bool drives) {
  if (resumed)
    p.emit({{"type", "op_thinking"}, {"label", "resuming from saved state (phase: " + resumed->phase + ")"}});
  const PhaseHintFacts kinds{.makes_deliverable = run.facts.makes_deliverable,
                             .clean_build_loop = clean_build_loop_flag(p.services.environment()),
                             .creative_build = request_makes_visual_deliverable(p.core, p.read)};
  std::optional<PhaseHint> hint = research_phase_hint(kinds);
  const bool resumed_past_research = resumed && (resumed->phase == "plan" || resumed->phase == "execute");
  if (!hint && !run.facts.code_task && !drives && !resumed_past_research &&
      request_is_small_file_change(p.core, p.read.changes_files == Tristate::yes, p.read.how_much == "small"))
    hint = kSmallFileChangeHint;
  if (hint) {
    p.emit({{"type", "op_thinking"}, {"label", std::string(hint->label)}});
    co_return std::string(hint->findings);
  }
  if (resumed_past_research) {
    std::string findings = resumed->findings;
    if (!text::trim(resumed->notes).empty())
      findings += "\n\n[Resumed - prior chat context: " + resumed->notes + "]";
    p.emit({{"type", "op_thinking"},
            {"label", "Skipping research - using saved findings from interrupted run."}});
    co_return findings;
  }
  if (p.ctx->is_cancelled()) co_return std::string();
  auto researching = research_step(p, run, notes, drives);
  std::optional<std::string> found = co_await std::move(researching);
  co_return found;
}

// Fills `plan`; false when the run ends here (its state says why).
boost::asio::awaitable<bool> plan_code_task(PipelineRun& p, const Run& run,
                                            const std::optional<ResumedRun>& resumed,
                                            const std::string& findings,
                                            const std::optional<std::string>& notes, bool drives,
                                            CodePlan& plan) {
  boost::asio::awaitable<std::optional<br::ProjectTestCommand>> finding = project_test_command(p);
  plan.test_command = co_await std::move(finding);
  const PlanChoiceFacts facts{.code_task = run.facts.code_task,
                              .asks_for_plan = br::request_asks_for_plan(p.core),
                              .small_file_change = request_is_small_file_change(
                                  p.core, p.read.changes_files == Tristate::yes, p.read.how_much == "small")};
  const CodePlanChoice chosen = choose_code_plan(
      resumed, plan.test_command ? std::optional(plan.test_command->display) : std::nullopt, facts);
  plan.text = chosen.text;
  if (chosen.resumed) p.emit({{"type", "op_thinking"}, {"label", "Resuming the saved plan."}});
  if (chosen.from_model) {
    auto planning = model_plan_step(p, run, findings, notes, drives);
    std::optional<std::string> planned = co_await std::move(planning);
    if (!planned) co_return false;
    plan.text = std::move(*planned);
  }
  co_return write_plan(p, plan.text, plan.path, resumed.has_value(), run.build.spec);
}

}  // namespace sivo::operator_
