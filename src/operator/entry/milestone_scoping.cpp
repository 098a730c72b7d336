#include "operator/entry/milestone_scoping.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "autonomy/projects.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "operator/entry/operator_run.h"
#include "operator/entry/per_file_build.h"
#include "operator/kernel/kernel_settings.h"
#include "operator/model/operator_model_select.h"
#include "operator/run/builder_decision.h"
#include "operator/run/evidence_watch.h"
#include "operator/run/operator_services.h"
#include "operator/run/route_tests.h"
#include "operator/run/run_doors.h"
#include "operator/run/run_events.h"
#include "operator/text/file_intent.h"
#include "operator/text/request/aims.h"
#include "operator/text/requested_output_paths.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr size_t kMaxPhases = 8;
constexpr size_t kMinPhases = 2;
constexpr size_t kNameChars = 70;
constexpr uint32_t kMilestoneTokens = 1400;
constexpr double kMilestoneTemperature = 0.2;

constexpr std::string_view kMassiveSource = "operator_massive_scope";
constexpr std::string_view kCapacitySource = "operator_capacity_guard";

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return holds(text, p); });
}

json phase(std::string id, std::string name, std::vector<std::string> acceptance, bool first) {
  return {{"id", std::move(id)},
          {"name", std::move(name)},
          {"status", first ? "active" : "planned"},
          {"progress_pct", 0},
          {"acceptance", std::move(acceptance)}};
}

json table_phases(const std::vector<std::array<std::string_view, 3>>& rows) {
  json out = json::array();
  for (const auto& [id, name, check] : rows)
    out.push_back(phase(std::string(id), std::string(name), {std::string(check)}, out.empty()));
  return out;
}

std::string trimmed_string(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return std::string(text::trim(object[key].get_ref<const std::string&>()));
}

const json* member_at(const json& value, const std::vector<const char*>& path) {
  const json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The folder the prompt names: the first path the task mentions whose last part has no ".".
std::string prompt_working_dir(std::string_view task) {
  for (const std::string& path : extract_path_mentions_trimmed(task)) {
    const size_t slash = path.find_last_of('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (!last.empty() && !holds(last, ".")) return path;
  }
  return "the project directory";
}

json project_body(std::string_view task, json phases, std::string_view source,
                  std::optional<std::string_view> model_capacity) {
  // The mission is stored and shown on the dashboard: a key typed into the request stays masked.
  const std::string mission = redact::mask_secrets_in_text(task);
  json body = {{"mission", mission},
               {"name", text::utf8_prefix_chars(mission, kNameChars)},
               {"phases", std::move(phases)},
               {"source", source},
               {"auto_execute", true}};
  if (model_capacity) body["model_capacity"] = *model_capacity;
  return body;
}

// The project saved in the run's account through the same creation the projects route runs; none
// when the store refused it or the node has no database.
boost::asio::awaitable<std::optional<std::string>> save_scoped_project(server::AppState& state,
                                                                       int64_t account, json body,
                                                                       bool massive) {
  if (!state.database) co_return std::nullopt;
  auto create = [&state, account, body = std::move(body), massive]() -> std::optional<std::string> {
    RequestContext ctx;
    ctx.account_id = account;
    const autonomy::ProjectServices s{*state.database, ctx, *state.auth.clock, *state.auth.env,
                                      state.project_locks};
    const json answer = autonomy::create_autonomy_project(s, body);
    if (answer.is_object() && answer.value("ok", false) == false)
      log::out("[Operator] the scoped project was not saved: " +
               answer.value("error", std::string("refused")));
    return scoped_project_id(answer, massive);
  };
  co_return co_await server::run_blocking_work(state, std::move(create));
}

// The milestone list the run's model drafts; the fixed plan when no model answers usably.
boost::asio::awaitable<json> draft_milestones(server::AppState& state, Run& run) {
  if (run.frame.model_port == 0) co_return fixed_milestone_plan();
  const std::string prompt =
      milestone_prompt(redact::mask_secrets_in_text(run.frame.task), prompt_working_dir(run.frame.task));
  json body = lanes::engine_chat_body({.model = run.frame.model,
                                       .messages = json::array({{{"role", "user"}, {"content", prompt}}}),
                                       .stream = false,
                                       .temperature = kMilestoneTemperature,
                                       .max_tokens = kMilestoneTokens});
  body["think"] = false;
  // No tools: an absent list is filled with the node's whole tool set.
  body["tools"] = json::array();
  auto asking = call_run_model(operator_services(state)->calls, run.ctx, std::move(body));
  Result<json> reply = co_await std::move(asking);
  std::string text;
  if (reply) {
    if (const json* content = member_at(*reply, {"message", "content"}); content && content->is_string())
      text = content->get<std::string>();
  } else {
    log::out("[Operator] milestone draft failed: " + reply.error().message + "; the fixed plan is used");
  }
  co_return phases_from_milestone_reply(text);
}

}  // namespace

bool may_be_scoped(std::string_view core_request, bool confined) {
  return !confined && !text::trim(core_request).starts_with(kSingleFileMarker);
}

bool massive_scope_applies(std::string_view core_request, const RequestRead& read) {
  return request_is_whole_project_build(core_request, read) && !request_is_interactive_artifact(read);
}

bool asks_for_single_file(std::string_view core_request, const std::vector<std::string>& named_outputs,
                          const std::optional<std::vector<std::string>>& page_list) {
  if (named_outputs.size() > 1 || (page_list && page_list->size() > 1)) return false;
  const std::string lower = text::ascii_lower(core_request);
  static constexpr std::array<std::string_view, 8> kOneFile = {
      "single html file", "single-page",         "one html file",       "single, self-contained",
      "standalone html",  "self-contained html", "self contained html", "in one html file"};
  if (holds_any(lower, kOneFile) || holds(lower, "single file")) return true;
  if (!holds(lower, "html file") && !holds(lower, ".html")) return false;
  static constexpr std::array<std::string_view, 5> kOneWords = {"single", "standalone", "self-contained",
                                                                "self contained", "one file"};
  return holds_any(lower, kOneWords);
}

bool capacity_guard_applies(const CapacityGuardInputs& in) {
  if (!model_is_small_by_name(in.model) || in.steering_on) return false;
  // The run's request as its start cleaned it of its heading.
  const std::string_view stripped = in.core_request;
  const std::string lower = text::ascii_lower(stripped);
  if (holds(lower, "this is one milestone of a larger project") ||
      holds(lower, "build only this milestone") ||
      (holds(lower, "acceptance (done when):") && holds(lower, "do this now:")))
    return false;
  if (const auto listed = explicit_project_file_list(stripped, "/", in.read);
      listed && is_node_server_project(stripped, *listed))
    return false;
  const bool names_outputs = !in.named_outputs.empty() || (in.page_list && !in.page_list->empty());
  const bool own_source = request_aims_at_own_source(stripped, in.read);
  if (names_outputs ? !own_source
                    : !resolve_requested_output_path(stripped, in.read, in.home).empty() && !own_source)
    return false;
  if (!request_is_whole_project_build(stripped, in.read) && in.read.how_much != "whole_project") return false;
  if (request_is_interactive_artifact(in.read) ||
      asks_for_single_file(in.core_request, in.named_outputs, in.page_list))
    return false;
  return !request_makes_deliverable(in.core_request, in.read);
}

std::string milestone_prompt(std::string_view task, std::string_view working_dir) {
  const std::string dir(working_dir);
  const json example = {{"name", "short milestone name"},
                        {"acceptance", {"<concrete file-path or command check>", "<another>"}}};
  const std::vector<std::string> lines = {
      "You are a senior engineering lead planning a large software project.",
      "Break the GOAL into 4-6 sequential milestones a small team builds and verifies ONE at a time.",
      "Milestone 1 MUST be the smallest end-to-end runnable slice (a skeleton that compiles and runs).",
      "Each later milestone adds ONE coherent capability and must stay runnable and testable.",
      "",
      "GOAL: " + std::string(task),
      "Working directory: " + dir,
      "",
      "CRITICAL: each acceptance check must be CONCRETE and machine-verifiable - name an actual file path "
      "under the working directory that must exist (and its key contents), or a command that must run "
      "without error (e.g. \"" +
          dir + "/main.py runs without error with python3\", \"" + dir +
          "/tests pass with pytest\"). Avoid vague checks like \"works\" or \"is implemented\".",
      "Return ONLY a JSON array. Each element: " + example.dump() + ".",
      "No prose, no markdown, just the JSON array."};
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

std::optional<json> milestone_phases_from_json(const json& value) {
  if (!value.is_array()) return std::nullopt;
  json phases = json::array();
  for (size_t i = 0; i < value.size() && phases.size() < kMaxPhases; ++i) {
    const json& element = value[i];
    // The name is the first of the three keys that holds text; a blank one is no name.
    std::string name;
    for (const char* key : {"name", "title", "milestone"}) {
      if (element.is_object() && element.contains(key) && element[key].is_string()) {
        name = trimmed_string(element, key);
        break;
      }
    }
    if (name.empty()) continue;  // skipped, but it keeps its place in the ids
    std::string id = trimmed_string(element, "id");
    if (id.empty()) id = "milestone-" + std::to_string(i + 1);
    std::vector<std::string> checks;
    if (element.contains("acceptance") && element["acceptance"].is_array())
      for (const json& check : element["acceptance"])
        if (check.is_string())
          if (std::string_view t = text::trim(check.get_ref<const std::string&>()); !t.empty())
            checks.emplace_back(t);
    if (checks.empty()) checks.push_back(name + " is implemented and verified to work");
    phases.push_back(phase(std::move(id), std::move(name), std::move(checks), i == 0));
  }
  if (phases.size() < kMinPhases) return std::nullopt;
  return phases;
}

json phases_from_milestone_reply(std::string_view reply) {
  const std::string_view trimmed = text::trim(reply);
  if (Result<json> whole = parse_json(trimmed))
    if (std::optional<json> phases = milestone_phases_from_json(*whole)) return std::move(*phases);
  const size_t open = trimmed.find('[');
  const size_t close = trimmed.rfind(']');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    if (Result<json> inner = parse_json(trimmed.substr(open, close - open + 1)))
      if (std::optional<json> phases = milestone_phases_from_json(*inner)) return std::move(*phases);
  return fixed_milestone_plan();
}

json fixed_milestone_plan() {
  return table_phases({
      {"skeleton", "Runnable skeleton", "A minimal end-to-end version compiles and runs"},
      {"core", "Core systems", "The central features work and have basic tests"},
      {"features", "Feature build-out", "The remaining requested features are implemented and verified"},
      {"hardening", "Hardening and polish", "Edge cases handled, tests pass, ready to use"},
  });
}

json capacity_checkpoint_loop() {
  return table_phases({
      {"define", "Define target and acceptance evidence",
       "The goal, non-goals, device/model constraints, and measurable done criteria are written into the "
       "project checkpoint"},
      {"inspect", "Inspect current state from evidence",
       "Relevant files, settings, screenshots, logs, or API responses are captured before changes are made"},
      {"atomic-change", "Make the first smallest safe improvement",
       "One concrete change is implemented with a narrow scope and a rollback point"},
      {"verify", "Verify as a user and from tests",
       "Targeted tests plus Playwright or screenshot evidence prove the change works"},
      {"continue", "Checkpoint and choose next unblocked task",
       "The run records what changed, what failed, and the next atomic task for Operator"},
  });
}

std::optional<std::string> scoped_project_id(const json& answer, bool massive_scope) {
  std::vector<std::vector<const char*>> paths = {{"project", "id"}};
  if (massive_scope) paths.push_back({"long_horizon", "active_project", "id"});
  paths.push_back({"project_id"});
  paths.push_back({"id"});
  for (const auto& path : paths)
    if (const json* id = member_at(answer, path); id && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

std::string massive_scope_message(const json& phases, const std::optional<std::string>& project_id) {
  const std::string outcome = project_id
                                  ? "long-horizon project created (`" + *project_id +
                                        "`), so this can be built and verified one milestone at a time"
                                  : "milestone plan drafted; the project could not be persisted right now";
  std::string plan;
  size_t n = 0;
  for (const json& p : phases) {
    const json* name = member_at(p, {"name"});
    plan += (plan.empty() ? "" : "\n") + std::to_string(++n) + ". " +
            (name && name->is_string() ? name->get<std::string>() : std::string("(milestone)"));
  }
  std::string first = "the runnable skeleton";
  if (phases.is_array() && !phases.empty())
    if (const json* name = member_at(phases[0], {"name"}); name && name->is_string())
      first = name->get<std::string>();
  return "scope: a large, multi-phase build - too big to finish correctly in a single run\n" + outcome +
         "\n\nMilestone plan:\n" + plan + "\n\nnext: milestone 1 (" + first +
         "), watchable and steerable from the dashboard\nalternative: a single-pass quick prototype, on "
         "request";
}

std::string capacity_guard_message(std::string_view model, const std::optional<std::string>& project_id) {
  const std::string outcome =
      project_id
          ? "long-horizon project created (`" + *project_id +
                "`), so the work can proceed as small verified tasks"
          : "checkpointed project plan drafted; it could not be persisted through the local API right now";
  return "scope: too broad for one all-tools run on `" + std::string(model) +
         "`, so the work is broken into atomic, evidence-backed steps\n" + outcome +
         "\n\nFirst loop:\n1. define the exact target and acceptance evidence\n2. inspect the current state "
         "with "
         "files, APIs, logs, screenshots, or Playwright\n3. make one smallest safe improvement\n4. verify it "
         "from "
         "tests and a user-style smoke\n5. checkpoint the result and continue with the next unblocked "
         "task\n\nwhy: "
         "this keeps the work on the current model and avoids a huge prompt becoming one unverifiable "
         "answer.";
}

boost::asio::awaitable<std::optional<OperatorResult>> milestone_scoping_route(
    server::AppState& state, const OperatorServices& services, Run& run) {
  const std::string& core = run.frame.core_request;
  if (!may_be_scoped(core, !run.ctx->confined_root.empty())) co_return std::nullopt;
  const RequestRead read = run.ctx->request_read();
  const bool massive = massive_scope_applies(core, read);
  if (!massive) {
    const Env& env = services.environment();
    const std::string home = env.get("HOME").value_or("");
    const CapacityGuardInputs in{.core_request = core,
                                 .read = read,
                                 .model = run.frame.model,
                                 .steering_on = kernel::agentic_steer_enabled(env),
                                 .named_outputs = run.facts.named_outputs,
                                 .page_list = run.facts.page_list,
                                 .home = home};
    if (!capacity_guard_applies(in)) co_return std::nullopt;
    log::out(
        "[operator] DISPATCH -> capacity_limited_project_scoping "
        "(tiny+too_broad+not-interactive+not-single-file+not-standalone) for: " +
        redact_for_record(text::utf8_prefix_chars(run.frame.task, kNameChars)));
  }
  RunEventSender* events = run.ctx->events.get();
  emit_operator_event(
      events,
      {{"type", "op_thinking"},
       {"label", massive ? "This is a large, multi-part build - scoping it into a milestone plan instead of "
                           "trying to finish it in one run."
                         : "broad task for the current model capacity: creating a checkpointed project "
                           "instead of one huge run"}});
  json phases;
  if (massive) {
    auto drafting = draft_milestones(state, run);
    phases = co_await std::move(drafting);
  } else {
    phases = capacity_checkpoint_loop();
  }
  const size_t phase_count = phases.size();
  json body = project_body(run.frame.task, phases, massive ? kMassiveSource : kCapacitySource,
                           massive ? std::nullopt : std::optional<std::string_view>(run.frame.model));
  auto saving = save_scoped_project(state, run.ctx->account_id, std::move(body), massive);
  const std::optional<std::string> project = co_await std::move(saving);
  const std::string message =
      massive ? massive_scope_message(phases, project) : capacity_guard_message(run.frame.model, project);
  if (massive)
    emit_operator_event(
        events,
        {{"type", "op_thinking"},
         {"label", fmt::format("Scoped into {} milestones; starting with milestone 1.", phase_count)}});
  // The saved project is what the run made, and its evidence; a plan that could not be saved left
  // nothing behind.
  if (project) {
    run.ctx->scoped_project_id = *project;
    refresh_artifact_handle(
        operator_runs(state).evidence, run.ctx->run_id,
        CheckPassedHandle{"scoped_project", "long-horizon project `" + *project + "` saved"},
        current_run_notes_path(operator_runs(state), *run.ctx));
  }
  co_return OperatorResult{
      .summary = message, .files_changed = {}, .iterations = 1, .status = project ? "done" : "incomplete"};
}

}  // namespace sivo::operator_
