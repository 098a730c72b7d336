#include "autonomy/project_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/hash.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::autonomy {
namespace {

using nlohmann::json;

json gate(const char* id, const char* title, const char* status, int score) {
  return json{{"id", id}, {"title", title}, {"status", status}, {"score", score}};
}

json phase(const char* id, const char* name, const char* status, int progress,
           std::initializer_list<const char*> acceptance) {
  json list = json::array();
  for (const char* a : acceptance) list.push_back(a);
  return json{{"id", id}, {"name", name}, {"status", status}, {"progress_pct", progress}, {"acceptance", list}};
}

std::string slug_of(std::string_view description) {
  std::string out;
  for (unsigned char c : text::ascii_lower(description)) out.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
  std::string collapsed;
  for (char c : out)
    if (c != '-' || collapsed.empty() || collapsed.back() != '-') collapsed.push_back(c);
  const size_t first = collapsed.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const size_t last = collapsed.find_last_not_of('-');
  return collapsed.substr(first, std::min<size_t>(last - first + 1, 48));
}

bool open_status(const json& task) {
  const std::string status = text_member_or(task, "status");
  return status == "in_progress" || status == "pending" || status == "blocked";
}

// Runs of white space become one blank; the ends are trimmed.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (std::string_view word : text::split_whitespace(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::vector<std::string> upper_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string foundation_project_id(int64_t account) {
  return account == 1 ? std::string(kFoundationProjectId) : fmt::format("{}-{}", kFoundationProjectId, account);
}

bool is_foundation_project_id(std::string_view id) {
  return id == kFoundationProjectId || id.starts_with(std::string(kFoundationProjectId) + "-");
}

json default_quality_gates() {
  return json::array(
      {gate("resume-after-restart", "Resume after restart without losing phase, plan, decisions, or next task",
            "partial", 5),
       gate("atomic-task-decomposition",
            "Huge missions are split into bounded tasks with explicit acceptance criteria", "partial", 5),
       gate("evidence-ledger",
            "Every milestone has replayable evidence: commands, screenshots, logs, artifacts, or evaluator "
            "receipts",
            "partial", 5),
       gate("decision-journal",
            "Architecture and design decisions record what changed, why, and what would invalidate them", "open",
            3),
       gate("build-runtime-tests", "Produced code/assets are built, run, tested, and checked before completion",
            "open", 3),
       gate("visual-quality-eval", "Visual, audio, video, UI, and gameplay outputs are inspected against a rubric",
            "missing", 1),
       gate("rollback-checkpoints", "Risky edits create rollback points and milestone commits where possible",
            "open", 3),
       gate("creative-coherence",
            "One style contract/art bible stays coherent across code, 3D, animation, video, music, image, and "
            "copy",
            "missing", 1),
       gate("self-evolution-gate",
            "Prompt/tool/model changes are scored and benchmarked before becoming the new default", "missing", 1),
       gate("human-escalation",
            "Sivo pauses and asks when evidence is weak, safety is uncertain, or the mission is under-specified",
            "partial", 5)});
}

json default_atomic_task_policy() {
  return json{{"max_unattended_task_minutes", 180},
              {"preferred_task_minutes", 45},
              {"max_retry_attempts_before_escalation", 3},
              {"checkpoint_every_tool_calls", 8},
              {"completion_rule",
               "No phase is complete from narration alone. It needs acceptance criteria, evidence, and a resume "
               "packet for the next worker."},
              {"tiny_model_rule",
               "Phone-class models receive one small verified task at a time with retrieved context, "
               "deterministic tools, and self-checks. Larger models may plan bigger chunks, but the ledger "
               "remains the source of truth."}};
}

json default_engine_scale_contract() {
  json domains = json::array();
  for (const auto& [id, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"vision", "Vision, constraints, audience, quality bar, non-goals"},
           {"architecture", "Architecture, runtime, data model, build/export strategy"},
           {"editor", "Human/AI editor surfaces, import/export, undo/redo, inspectors"},
           {"rendering", "2D/3D rendering, materials, lighting, camera, performance"},
           {"assets", "Image, video, audio, 3D, animation, style-contract asset pipeline"},
           {"interaction", "Input, controls, physics, gameplay/app interactions, accessibility"},
           {"testing", "Unit, integration, visual, performance, device, and regression tests"},
           {"distribution", "Packaging, platform downloads, device constraints, deployment"},
           {"review", "Self-review, user review, rollback, next milestone handoff"}})
    domains.push_back(json{{"id", id}, {"name", name}});
  return json{{"purpose",
               "Generic large creative/engineering missions, including but not limited to game engines, apps, "
               "films, music, 3D worlds, and tools."},
              {"not_a_hardcoded_target", true},
              {"engine_scale_reality",
               "This contract does not claim Sivo can produce a full Unity/Unreal replacement today. It forces "
               "every attempt into durable, testable, resumable sub-work so a multi-day mission can progress "
               "without losing coherence."},
              {"domains", std::move(domains)}};
}

json default_style_contract() {
  return json{
      {"identity",
       "Treat the user's named mission as a scale marker, not as something to hardcode. Preserve the real user "
       "goal, constraints, taste, and quality bar as durable project context."},
      {"creative_coherence",
       "Keep one evolving art bible/style contract across code, UI, 3D, animation, video, music, image "
       "generation, writing, and testing so outputs feel like one product rather than separate tool demos."},
      {"quality_bar",
       "A milestone is only done when explicit acceptance criteria pass with replayable evidence, "
       "screenshots/logs/artifacts where relevant, and a checkpoint explaining what changed and why."},
      {"autonomy_contract",
       "Break massive work into resumable phases, tasks under a few hours, checkpoint episodes, evaluator "
       "loops, and notifications for blocked/complete states."},
      {"self_evolution_contract",
       "Capture outcomes, ratings, failures, model/tool choices, and strategy changes so Sivo can benchmark "
       "improvements before adopting them."},
      {"forbidden_patterns", json::array({"hardcoding a sample franchise or prompt example into product logic",
                                          "claiming perfect completion without evidence",
                                          "losing design decisions between sessions",
                                          "generating domain assets without the shared style contract"})}};
}

json default_resume_packet() {
  return json{{"status", "not_started"},
              {"source", "contract_seed"},
              {"summary", "No checkpoint has been written yet."},
              {"next_worker_rule",
               "Load this packet, recent episodes, active task acceptance criteria, and the style contract "
               "before doing the next task."},
              {"last_checkpoint_at", nullptr},
              {"last_episode_id", nullptr},
              {"open_questions", json::array()},
              {"verified_evidence", json::array()}};
}

json style_contract_or_default(const json* given) { return given ? *given : default_style_contract(); }
json quality_gates_or_default(const json* given) { return given ? *given : default_quality_gates(); }

bool ensure_project_document_sections(json& document) {
  bool changed = false;
  if (!document.is_object()) {
    document = json::object();
    changed = true;
  }
  if (!document.contains("quality_gates")) {
    document["quality_gates"] = default_quality_gates();
    changed = true;
  } else {
    const json& present = document["quality_gates"];
    json gates = json::array();
    std::set<std::string> seen;
    if (present.is_array())
      for (const auto& g : present) {
        const auto id = g.is_object() ? g.find("id") : g.end();
        if (!g.is_object() || id == g.end() || !id->is_string()) continue;
        if (seen.insert(id->get<std::string>()).second) gates.push_back(g);
      }
    for (const auto& g : default_quality_gates())
      if (seen.insert(g["id"].get<std::string>()).second) gates.push_back(g);
    if (gates != present) {
      document["quality_gates"] = std::move(gates);
      changed = true;
    }
  }
  for (const auto& [key, make] : std::initializer_list<std::pair<const char*, json (*)()>>{
           {"atomic_task_policy", default_atomic_task_policy},
           {"engine_scale_contract", default_engine_scale_contract},
           {"resume_packet", default_resume_packet}}) {
    if (!document.contains(key)) {
      document[key] = make();
      changed = true;
    }
  }
  return changed;
}

bool is_milestone_mission(const json& project) {
  const auto it = project.is_object() ? project.find("mission") : project.end();
  if (it == project.end() || !it->is_string()) return false;
  return text::ascii_lower(it->get<std::string>()).find("this is one milestone of a larger project") !=
         std::string::npos;
}

std::string mission_hint(std::string_view mission) {
  return std::string(text::trim(text::utf8_prefix_chars(text::trim(mission), 240)));
}

json default_mission_phases(std::string_view mission) {
  json phases = json::array();
  for (const auto& [id, name, status, criterion] :
       std::initializer_list<std::tuple<const char*, const char*, const char*, const char*>>{
           {"vision", "Vision, constraints, and quality bar", "active",
            "Write the target outcome, constraints, audience, quality bar, and non-goals into a checkpoint"},
           {"architecture", "Architecture and toolchain", "planned",
            "Choose the stack, build loop, evaluator loop, artifact structure, and rollback strategy"},
           {"task-graph", "Atomic task graph", "planned",
            "Break the mission into bounded tasks under the atomic task policy with acceptance criteria and "
            "priority"},
           {"vertical-slice", "First runnable vertical slice", "planned",
            "Produce the smallest runnable artifact that proves the architecture and can be tested"},
           {"production-loop", "Generate, test, evaluate, iterate", "planned",
            "Produce artifacts, run checks, observe outputs, and update the journal after every iteration"},
           {"quality-hardening", "Quality hardening and device validation", "planned",
            "Run regression, visual, performance, and device-specific checks with evidence"},
           {"handoff", "Milestone handoff", "planned",
            "Ship a checkpoint report with verified evidence, open issues, rollback point, and next action"}})
    phases.push_back(json{{"id", id},
                          {"name", name},
                          {"status", status},
                          {"progress_pct", 0},
                          {"acceptance", json::array({criterion})},
                          {"mission_hint", mission_hint(mission)}});
  return phases;
}

json default_mission_gates() {
  return json::array(
      {gate("evidence-ledger", "Every milestone has evidence, screenshots/logs, and a replayable command", "open", 0),
       gate("resume-after-restart", "Work can resume after restart without losing phase, plan, or decisions",
            "open", 0),
       gate("build-runtime-tests", "Done means explicit acceptance criteria passed, not a text claim", "open", 0)});
}

json foundation_style_contract() {
  return json{
      {"identity",
       "Sivo should feel like a capable long-term companion: direct, adaptive, evidence-backed, and able to act "
       "without canned scripts."},
      {"operator_ui",
       "The operator panel is a split panel: the transcript comes first, tool calls are compact rows, thinking "
       "expands on demand, receipts arrive live, and the panel never takes over the whole screen."},
      {"creative_coherence",
       "Every long creative project needs one art bible/style contract that is reused across code, 3D, video, "
       "music, images, and copy."},
      {"forbidden_patterns", json::array({"hardcoded first-person AI voice instead of real reasoning",
                                          "claiming completion without replayable evidence",
                                          "losing project decisions between sessions"})}};
}

json foundation_project_row(int64_t account) {
  json phases = json::array(
      {phase("durable-continuity", "Durable daemon and checkpoint engine", "started", 35,
             {"Daemon auto-starts from saved autonomy settings",
              "Every long task has persisted phase, plan, findings, and resume state",
              "Dashboard shows liveness, task ledger, and active project state"}),
       phase("semantic-episodes", "Semantic episodic memory", "next", 10,
             {"Completed work writes episode summaries with decisions, artifacts, and reasons",
              "Operator receives relevant episodes before planning",
              "Embeddings or hybrid retrieval replace keyword-only recall"}),
       phase("self-evolution", "Outcome-based self-improvement", "planned", 0,
             {"Runs are scored by outcome, retries, duration, and user rating",
              "Better prompts/tool strategies are benchmarked before deployment",
              "Model upgrades are tested against Sivo' own task history before switching"}),
       phase("sensory-evaluation", "Sensory feedback and quality gates", "planned", 0,
             {"Web/app/render output is observed visually after changes",
              "Artifacts are evaluated against explicit pass/fail rubrics",
              "Completion requires evidence rather than a text claim"}),
       phase("creative-toolchain", "Creative production toolchains", "planned", 0,
             {"Music, video, 3D, image, and code tools are callable from Operator",
              "A style contract/art bible is injected into every creative generation",
              "Outputs are regenerated until quality gates pass"})});
  json gates = json::array({gate("resume-after-restart", "Can resume a paused mission after process restart", "partial", 5),
                            gate("episode-memory", "Can recall why earlier decisions were made", "partial", 3),
                            gate("self-upgrade", "Can benchmark and switch to a better model/tool strategy", "missing", 1),
                            gate("artifact-eval", "Can see/hear/watch outputs and decide what failed", "missing", 1),
                            gate("creative-coherence", "Can keep one art bible across code, 3D, video, music, and UI",
                                 "missing", 1)});
  json scores = json::array();
  for (const auto& [area, score, why] : std::initializer_list<std::tuple<const char*, double, const char*>>{
           {"daemon", 5.5,
            "Auto-start and persisted liveness exist; standalone headless service split and checkpointed "
            "execution loop are not complete."},
           {"memory", 4.0,
            "Facts, lessons, episodes area, and FTS exist; semantic temporal retrieval is still missing."},
           {"self_evolution", 3.0,
            "Self-improver can edit code; no benchmark-gated prompt/model/tool improvement loop yet."},
           {"sensory_feedback", 3.0,
            "Screenshots and Playwright exist; visual/audio/video evaluator loops are not wired into Operator "
            "completion."},
           {"creative_toolchain", 3.0,
            "Rarerorid and media surfaces exist; production-grade music/video/3D pipelines are not fully "
            "connected."}})
    scores.push_back(json{{"area", area}, {"score", score}, {"why", why}});
  json data = {{"kind", "long_horizon_project"},
               {"source", "built_in_capability_baseline"},
               {"next_action",
                "Wire checkpointed project graph execution into the daemon loop, then attach semantic episode "
                "retrieval before each Operator run."},
               {"style_contract", foundation_style_contract()},
               {"phases", std::move(phases)},
               {"quality_gates", std::move(gates)},
               {"capability_scores", std::move(scores)}};
  return json{{"id", foundation_project_id(account)},
              {"name", "Sivo autonomy foundation"},
              {"mission",
               "Turn Sivo from a per-session assistant into a durable agent that can carry multi-week creative "
               "and engineering missions with checkpoints, quality gates, and self-improvement evidence."},
              {"status", "active"},
              {"progress_pct", 8},
              {"current_phase", "durable-continuity"},
              {"data", std::move(data)}};
}

std::string foundation_baseline_summary() {
  return "Baseline long-horizon checkpoint: Sivo has daemon liveness and Operator tooling, but still needs "
         "semantic episode retrieval, benchmark-gated self-evolution, sensory artifact evaluation, and creative "
         "toolchains before it can carry a multi-year creative mission.";
}

json foundation_baseline_data() {
  return json{{"decisions", json::array({"Treat long missions as durable project graphs, not single chats.",
                                         "Write episodes for every checkpoint so future Operator runs can recover "
                                         "context.",
                                         "Require evidence-backed quality gates before claiming a milestone is "
                                         "done."})},
              {"next_action", "Persist active mission graph and expose it to the dashboard and API."}};
}

std::vector<json> build_seed_tasks(std::string_view project_id, const json& phases, std::string_view mission) {
  std::vector<json> tasks;
  if (is_foundation_project_id(project_id)) {
    const json source = {{"source", "built_in_autonomy_foundation"}};
    for (const auto& [id, phase_id, title, status, priority, acceptance] :
         std::initializer_list<std::tuple<const char*, const char*, const char*, const char*, int,
                                          std::vector<const char*>>>{
             {"task_foundation_checkpoint_graph", "durable-continuity", "Persist the project graph and checkpoint ledger",
              "in_progress", 10,
              {"Project state survives app restart", "Daemon tick writes an episode and ledger entry",
               "Dashboard shows active mission, tasks, and checkpoint proof"}},
             {"task_foundation_operator_context", "semantic-episodes",
              "Inject relevant episodes and task state into Operator planning", "pending", 20,
              {"Operator receives active mission and next tasks before planning",
               "Recent checkpoint episodes are included without path leakage",
               "Task acceptance criteria are visible to the model"}},
             {"task_foundation_self_evolution_scores", "self-evolution",
              "Score completed runs and feed ratings into strategy updates", "pending", 30,
              {"Completed runs store outcome, retries, duration, and user rating",
               "Bad ratings become negative examples in future prompts",
               "Strategy changes require a smoke test before activation"}},
             {"task_foundation_sensory_gates", "sensory-evaluation",
              "Attach visual, audio, and video evaluator loops to completion gates", "pending", 40,
              {"UI changes are verified with Playwright screenshots",
               "Generated media has an evaluator receipt before done", "Completion cites replayable evidence"}},
             {"task_foundation_style_contract", "creative-toolchain",
              "Route creative generation through a shared style contract", "pending", 50,
              {"Every creative domain can read the same art bible/style contract",
               "Outputs record which style constraints were applied",
               "A failed output is regenerated against the constraint it failed, not from scratch"}}}) {
      json list = json::array();
      for (const char* a : acceptance) list.push_back(a);
      // Other accounts' foundation tasks carry the account's project id so ids stay unique.
      const std::string task_id =
          project_id == kFoundationProjectId ? std::string(id) : fmt::format("{}_{}", id, project_id.substr(kFoundationProjectId.size() + 1));
      tasks.push_back(json{{"id", task_id},
                           {"phase_id", phase_id},
                           {"title", title},
                           {"status", status},
                           {"priority", priority},
                           {"acceptance", std::move(list)},
                           {"data", source}});
    }
    return tasks;
  }
  const json data = {{"source", "generic_project_seed"}, {"mission_hint", mission_hint(mission)}};
  if (phases.is_array() && !phases.empty()) {
    for (size_t i = 0; i < phases.size(); ++i) {
      const json& p = phases[i];
      const std::string id = text_member_or(p, "id", "phase");
      const std::string name = text_member_or(p, "name", id);
      json acceptance = p.is_object() && p.contains("acceptance")
                            ? p["acceptance"]
                            : json::array({"Produce evidence that this phase is complete"});
      tasks.push_back(json{{"phase_id", id},
                           {"title", "Complete " + name},
                           {"status", "pending"},
                           {"priority", 10 * static_cast<int64_t>(i + 1)},
                           {"acceptance", std::move(acceptance)},
                           {"data", data}});
    }
    return tasks;
  }
  tasks.push_back(json{{"phase_id", "vision"},
                       {"title", "Write the mission brief and first evidence-backed checkpoint"},
                       {"status", "pending"},
                       {"priority", 10},
                       {"acceptance", json::array({"Mission, quality bar, constraints, and next action are written down"})},
                       {"data", data}});
  return tasks;
}

Result<TaskInput> read_task_input(std::string_view project_id, const json& input) {
  const std::string project(text::trim(project_id));
  if (project.empty()) return fail("project id is required");
  const json object = input.is_object() ? input : json::object();
  const auto pick = [&](const char* first, const char* second) -> const json* {
    if (auto it = object.find(first); it != object.end()) return &*it;
    if (auto it = object.find(second); it != object.end()) return &*it;
    return nullptr;
  };
  TaskInput t;
  const json* title = pick("title", "name");
  t.title = title && title->is_string() ? std::string(text::trim(title->get<std::string>())) : "";
  if (t.title.empty()) return fail("task title is required");
  const json* phase_id = pick("phase_id", "phase");
  t.phase_id = phase_id && phase_id->is_string() ? std::string(text::trim(phase_id->get<std::string>())) : "";
  t.id = std::string(text::trim(text_member_or(object, "id")));
  if (t.id.empty())
    t.id = "task_" + project + "_" + hash::fnv1a64_hex(project + ":" + t.phase_id + ":" + t.title);
  t.status = std::string(text::trim(text_member_or(object, "status", "pending")));
  if (auto it = object.find("priority"); it != object.end() && it->is_number_integer())
    t.priority = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 999))
                                          : std::clamp<int64_t>(it->get<int64_t>(), 0, 999);
  const json* acceptance = pick("acceptance", "acceptance_criteria");
  t.acceptance = acceptance ? *acceptance : json::array();
  t.evidence = object.contains("evidence") ? object["evidence"] : json::object();
  if (auto it = object.find("attempts"); it != object.end() && it->is_number_integer())
    t.attempts = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                          : std::max<int64_t>(0, it->get<int64_t>());
  t.last_result = std::string(text::trim(text_member_or(object, "last_result")));
  t.data = object.contains("data") ? object["data"] : json::object();
  return t;
}

json summarize_feature_item(std::string_view id, std::string_view description, std::string_view status) {
  const std::string word = text::ascii_lower(text::trim(status));
  std::string normal = "todo";
  if (word == "pass" || word == "passed" || word == "done" || word == "complete" || word == "completed")
    normal = "pass";
  else if (word == "fail" || word == "failed" || word == "blocked" || word == "error")
    normal = "fail";
  return json{{"id", std::string(id)}, {"description", std::string(description)}, {"status", normal}};
}

json normalize_feature_checklist(const json& value) {
  json items = json::array();
  if (!value.is_array()) return items;
  std::set<std::string> ids;
  for (size_t n = 1; n <= value.size(); ++n) {
    const json& element = value[n - 1];
    if (!element.is_object()) continue;
    const json* description = nullptr;
    for (const char* key : {"description", "title", "name"})
      if (auto it = element.find(key); it != element.end()) {
        description = &*it;
        break;
      }
    if (!description || !description->is_string()) continue;
    const std::string text(text::trim(description->get<std::string>()));
    if (text.empty()) continue;
    std::string id(text::trim(text_member_or(element, "id")));
    if (id.empty()) {
      const std::string slug = slug_of(text);
      id = fmt::format("feature-{}{}", n, slug.empty() ? "" : "-" + slug);
    }
    if (!ids.insert(id).second) continue;
    items.push_back(summarize_feature_item(id, text, text_member_or(element, "status", "todo")));
  }
  return items;
}

Result<json> guard_feature_checklist(const json& existing, const json& proposed) {
  const json old_items = normalize_feature_checklist(existing);
  const json new_items = normalize_feature_checklist(proposed);
  std::map<std::string, json> index;
  std::vector<std::string> order;
  for (const auto& item : new_items) {
    index[item["id"].get<std::string>()] = item;
    order.push_back(item["id"].get<std::string>());
  }
  std::vector<std::string> reasons;
  json merged = json::array();
  for (const auto& item : old_items) {
    const std::string id = item["id"];
    auto it = index.find(id);
    if (it == index.end()) {
      reasons.push_back(id + " was deleted");
      merged.push_back(item);
      continue;
    }
    const json next = it->second;
    index.erase(it);
    if (text::trim(next["description"].get<std::string>()) != item["description"].get<std::string>())
      reasons.push_back(id + " description changed");
    const bool was_pass = item["status"] == "pass";
    if (was_pass && next["status"] != "pass") reasons.push_back(id + " pass status was downgraded");
    merged.push_back(json{{"id", id}, {"description", item["description"]}, {"status", was_pass ? json("pass") : next["status"]}});
  }
  for (const auto& id : order)
    if (auto it = index.find(id); it != index.end()) merged.push_back(it->second);
  if (!reasons.empty()) {
    std::string joined;
    for (const auto& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
    return fail("feature checklist guard blocked weakening: " + joined);
  }
  return merged;
}

bool refresh_feature_progress_checklist(json& project, const json& tasks) {
  json proposed = json::array();
  const auto items_of = [&proposed](const std::string& id, const std::string& label, const std::string& status,
                                    const json& acceptance) {
    if (acceptance.is_array() && !acceptance.empty()) {
      for (size_t n = 1; n <= acceptance.size(); ++n) {
        const json& a = acceptance[n - 1];
        if (!a.is_string()) continue;
        const std::string criterion(text::trim(a.get<std::string>()));
        if (criterion.empty()) continue;
        proposed.push_back(summarize_feature_item(fmt::format("{}:gate-{}", id, n), label + ": " + criterion, status));
      }
    } else {
      proposed.push_back(summarize_feature_item(id + ":acceptance", label, status));
    }
  };
  if (tasks.is_array())
    for (const auto& task : tasks) {
      const std::string id = text_member_or(task, "id", "task");
      const json* title = task.contains("title") ? &task["title"] : task.contains("name") ? &task["name"] : nullptr;
      const std::string label = title && title->is_string() ? std::string(text::trim(title->get<std::string>())) : "Task";
      items_of(id, label, text_member_or(task, "status", "pending"),
               task.is_object() && task.contains("acceptance") ? task["acceptance"] : json());
    }
  json data = project.is_object() && project.contains("data") && project["data"].is_object() ? project["data"]
                                                                                               : json::object();
  if (proposed.empty() && data.contains("phases") && data["phases"].is_array()) {
    size_t position = 0;
    for (const auto& p : data["phases"]) {
      ++position;
      const std::string id = text_member_or(p, "id", "phase");
      const json* label = p.contains("name") ? &p["name"] : p.contains("title") ? &p["title"] : nullptr;
      const json acceptance = p.is_object() && p.contains("acceptance") ? p["acceptance"] : json();
      items_of(id, label && label->is_string() ? label->get<std::string>() : id,
               text_member_or(p, "status", "planned"), acceptance);
      if (position >= 13 && acceptance.is_array() && !acceptance.empty()) break;
    }
  }
  const json existing = normalize_feature_checklist(data.value("feature_progress_checklist", json::array()));
  json next;
  if (!existing.empty()) {
    auto merged = guard_feature_checklist(existing, proposed);
    if (merged) {
      next = std::move(*merged);
    } else {
      next = existing;
      std::set<std::string> held;
      for (const auto& item : existing) held.insert(item["id"].get<std::string>());
      for (const auto& item : normalize_feature_checklist(proposed))
        if (!held.contains(item["id"].get<std::string>())) next.push_back(item);
    }
  } else {
    next = normalize_feature_checklist(proposed);
  }
  if (data.contains("feature_progress_checklist") && data["feature_progress_checklist"] == next) return false;
  data["feature_progress_checklist"] = std::move(next);
  if (project.is_object()) project["data"] = std::move(data);
  return true;
}

std::optional<json> next_open_checklist_item(const json& checklist) {
  if (!checklist.is_array()) return std::nullopt;
  for (const auto& item : checklist)
    if (text_member_or(item, "status") != "pass") return item;
  return std::nullopt;
}

bool checklist_all_pass(const json& checklist) {
  return checklist.is_array() && !checklist.empty() && std::ranges::all_of(checklist, [](const json& item) {
           return text_member_or(item, "status") == "pass";
         });
}

json next_resumable_task(const json& tasks) {
  if (tasks.is_array())
    for (const auto& task : tasks)
      if (open_status(task)) return task;
  return json::object();
}

AutonomyPhase current_autonomy_phase(const json& project) {
  const std::string current = text_member_or(project, "current_phase");
  const json data = project.is_object() && project.contains("data") ? project["data"] : json::object();
  const json* found = nullptr;
  if (data.is_object() && data.contains("phases") && data["phases"].is_array() && !data["phases"].empty()) {
    for (const auto& p : data["phases"])
      if (text_member_or(p, "id") == current && p.contains("id")) {
        found = &p;
        break;
      }
    if (!found) found = &data["phases"][0];
  }
  AutonomyPhase phase;
  phase.id = found ? text_member_or(*found, "id", current) : current;
  phase.name = found ? text_member_or(*found, "name", phase.id) : phase.id;
  if (found && found->contains("acceptance") && (*found)["acceptance"].is_array())
    for (const auto& a : (*found)["acceptance"])
      if (a.is_string()) phase.acceptance.push_back(a.get<std::string>());
  return phase;
}

std::optional<json> phase_after(const json& phases, std::string_view phase_id) {
  if (!phases.is_array()) return std::nullopt;
  for (size_t i = 0; i < phases.size(); ++i)
    if (text_member_or(phases[i], "id") == phase_id) {
      if (i + 1 < phases.size()) return phases[i + 1];
      return std::nullopt;
    }
  return std::nullopt;
}

TickLedger next_tick_ledger(const json& previous, std::string_view phase_id) {
  TickLedger ledger;
  const auto number = [&previous](const char* key) -> std::optional<int64_t> {
    const auto it = previous.is_object() ? previous.find(key) : previous.end();
    if (it == previous.end() || !it->is_number()) return std::nullopt;
    return it->get<int64_t>();
  };
  ledger.tick_count = number("tick_count").value_or(0) + 1;
  const auto entered = number("phase_entered_tick");
  ledger.phase_entered_tick =
      entered && text_member_or(previous, "last_phase_id") == phase_id ? *entered : ledger.tick_count;
  ledger.ticks_in_phase = std::max<int64_t>(0, ledger.tick_count - ledger.phase_entered_tick) + 1;
  return ledger;
}

std::string tick_summary(const TickLedger& ledger, std::string_view name, std::string_view phase_name,
                         std::string_view task_title, std::string_view next_action,
                         std::string_view acceptance_focus) {
  if (ledger.ticks_in_phase >= kStuckTicks)
    return fmt::format(
        "Daemon checkpoint {}: `{}` has been stuck in phase `{}` for {} ticks with no advancement, so I am "
        "pausing this mission and escalating to you. It is likely too large or under-specified. The next action "
        "it kept attempting was: {}. Reply with a smaller, concrete next step (or split the mission into "
        "sub-missions) to resume.",
        ledger.tick_count, name, phase_name, ledger.ticks_in_phase, next_action);
  const std::string next_task =
      task_title.empty() ? "No persisted task is selected yet." : fmt::format("Next task: {}.", task_title);
  return fmt::format("Daemon checkpoint {}: `{}` is active in phase `{}`. {} Next action: {}. Acceptance focus: {}.",
                     ledger.tick_count, name, phase_name, next_task, next_action, acceptance_focus);
}

std::string milestone_prompt(std::string_view mission, std::string_view milestone,
                             const std::vector<std::string>& acceptance, uint64_t attempt,
                             std::string_view last_failure) {
  std::string note;
  if (attempt == 2)
    note = "\n\nNOTE: a previous attempt did NOT satisfy the acceptance. Be more direct \xE2\x80\x94 write each "
           "required file IN FULL with write_file, then stop immediately.";
  else if (attempt == 3)
    note = "\n\nNOTE: two attempts have failed. SWITCH APPROACH: create the required files directly with a "
           "single bash command (printf or a cat heredoc), then stop.";
  else if (attempt >= 4)
    note = fmt::format(
        "\n\nNOTE: {} attempts have failed. Do the SIMPLEST literal thing that satisfies the acceptance \xE2\x80\x94 "
        "create exactly the files named with exactly the content described, using bash if the file tools are not "
        "cooperating \xE2\x80\x94 then stop. Do nothing else.",
        attempt - 1);
  const std::string failure = collapse_spaces(last_failure);
  if (attempt >= 2 && !failure.empty())
    note += fmt::format(
        "\n\nYour last attempt on THIS milestone did not succeed \xE2\x80\x94 what happened: {}. Address that "
        "specific problem now.",
        failure);
  std::string criteria;
  for (const auto& a : acceptance) criteria += (criteria.empty() ? "" : "; ") + a;
  if (criteria.empty()) criteria = "Build this milestone end-to-end and make it runnable.";
  return fmt::format(
      "This is one milestone of a larger project ({}). Build ONLY this milestone, do the minimum needed, then "
      "STOP \xE2\x80\x94 do not re-verify in a loop or start other milestones.{}\nAcceptance (done when): {}\nDo "
      "this now: {}",
      collapse_spaces(mission), note, criteria, milestone);
}

bool judge_accepts(std::string_view reply) {
  std::string verdict(text::trim(reply));
  for (char& c : verdict) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> words = upper_words(verdict);
  // A reply that opens with YES is the one-word answer asked for, whatever follows it.
  if (verdict.starts_with("YES") || (!words.empty() && words.front() == "YES")) return true;
  // Elsewhere in the reply a YES counts only when nothing in it reads as a no.
  return text::contains(verdict, "YES") && !text::contains(verdict, "NO") && !text::contains(verdict, "NOT") &&
         !text::contains(verdict, "INCOMPLETE");
}

std::vector<std::string> mission_note_lines(const json& events, size_t limit) {
  std::vector<std::string> lines;
  if (!events.is_array()) return lines;
  for (const json& e : events) {
    if (lines.size() >= limit) break;
    const std::string kind = text_member_or(e, "kind");
    if (kind == "daemon_checkpoint" || kind == "phase_advanced" || kind == "mission_complete") continue;
    // A blank summary is no progress note: a list of them must not read as evidence.
    const std::string summary = text_member_or(e, "summary");
    if (text::is_blank(summary)) continue;
    lines.push_back("- " + text::utf8_prefix_chars(summary, 220));
  }
  return lines;
}

}  // namespace sivo::autonomy
