#include "autonomy/projects.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/record_limits.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/user_folders.h"
#include "core/workspace_roots.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_forget.h"
#include "db/stores/autonomy_projects.h"

namespace sivo::autonomy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kTickSpacingSecs = 600;

const json* member(const json& object, const char* key) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  return it == object.end() ? nullptr : &*it;
}

int64_t now_secs(const ProjectServices& s) { return std::max<int64_t>(0, unix_seconds(s.clock.system_now())); }

// The node's lock of one (account, project id). Recursive, so a writer that calls another writer
// of the same project (creation refreshing the packet) keeps it.
ProjectLocks::Guard lock_project(const ProjectServices& s, std::string_view id) {
  return s.locks.lock({s.ctx.account_id, std::string(id)});
}

json projects_of(const ProjectServices& s) {
  auto listed = db::list_autonomy_projects(s.db, &s.ctx);
  return listed ? *listed : json::array();
}

json tasks_of(const ProjectServices& s, std::string_view id, int64_t limit) {
  auto listed = db::list_autonomy_project_tasks(s.db, &s.ctx, id, limit);
  return listed ? *listed : json::array();
}

json episodes_of(const ProjectServices& s, std::string_view id, int64_t limit) {
  auto listed = db::list_autonomy_project_episodes(s.db, &s.ctx, id, limit);
  return listed ? *listed : json::array();
}

Result<std::string> add_episode(const ProjectServices& s, std::string_view id, std::string_view kind,
                                std::string_view summary, const json& data) {
  return db::insert_autonomy_project_episode(s.db, &s.ctx, s.clock, id, kind, summary, data);
}

void remember(const ProjectServices& s, const std::string& key, std::string_view value, bool pinned) {
  (void)db::save_memory_entry(db::MemoryAccess{s.db, &s.ctx, &s.env, &s.clock}, s.ctx.account_id, "operator",
                              key, value, "episodes", pinned);
}

// The gate entry updated with the checkpoint's evidence.
void set_quality_gate_evidence(json& document, std::string_view gate_id, int score, const json& last_evidence) {
  json gates = quality_gates_or_default(member(document, "quality_gates"));
  if (!gates.is_array()) gates = default_quality_gates();
  bool found = false;
  for (auto& g : gates) {
    if (text_member_or(g, "id") != gate_id || !g.contains("id")) continue;
    found = true;
    if (g.is_object()) {
      g["status"] = "partial";
      g["score"] = score;
      g["last_evidence"] = last_evidence;
    }
    break;
  }
  if (!found) {
    std::string title(gate_id);
    std::ranges::replace(title, '-', ' ');
    gates.push_back(json{{"id", std::string(gate_id)},
                         {"title", title},
                         {"status", "partial"},
                         {"score", score},
                         {"last_evidence", last_evidence}});
  }
  if (document.is_object()) document["quality_gates"] = std::move(gates);
}

bool store_row(const ProjectServices& s, const json& row) { return db::upsert_autonomy_project(s.db, &s.ctx, row).has_value(); }

}  // namespace

// One row read, not the account's whole list: a change of one project parses that project alone.
std::optional<json> find_project(const ProjectServices& s, std::string_view id) {
  auto found = db::find_autonomy_project(s.db, &s.ctx, id);
  return found ? *found : std::nullopt;
}

bool update_project(const ProjectServices& s, std::string_view id, const std::function<bool(json&)>& change) {
  auto lock = lock_project(s, id);
  auto row = find_project(s, id);
  if (!row) return false;
  if (!change(*row)) return true;
  return store_row(s, *row);
}

void ensure_autonomy_foundation_project(const ProjectServices& s) {
  const std::string id = foundation_project_id(s.ctx.account_id);
  auto lock = lock_project(s, id);
  auto found = db::find_autonomy_project(s.db, &s.ctx, id);
  // A failed read must never overwrite a stored foundation row.
  if (!found) return;
  std::optional<json> row = std::move(*found);
  if (!row) {
    if (!store_row(s, foundation_project_row(s.ctx.account_id))) return;
  } else {
    const json* contract = member((*row)["data"], "style_contract");
    if (!contract || !contract->is_object() || contract->empty()) {
      json data = (*row)["data"].is_object() ? (*row)["data"] : json::object();
      data["style_contract"] = foundation_style_contract();
      (*row)["data"] = std::move(data);
      (void)store_row(s, *row);
    }
  }
  row = find_project(s, id);
  if (!row) return;
  const json data = (*row)["data"];
  seed_project_tasks_if_empty(s, id,
                              data.is_object() && data.contains("phases") ? data["phases"] : json::array(),
                              text_member_or(*row, "mission"));
  if (episodes_of(s, id, 1).empty()) {
    (void)add_episode(s, id, "baseline", foundation_baseline_summary(), foundation_baseline_data());
    remember(s, "autonomy_foundation_baseline", foundation_baseline_summary(), true);
  }
}

void backfill_project_documents(const ProjectServices& s) {
  // The document of project `id` with its missing sections filled in; true when it changed.
  const auto fill = [](const std::string& id, json& data) {
    bool changed = ensure_project_document_sections(data);
    const json* contract = member(data, "style_contract");
    if (!contract || !contract->is_object() || contract->empty()) {
      data["style_contract"] =
          is_foundation_project_id(id) ? foundation_style_contract() : default_style_contract();
      changed = true;
    }
    return changed;
  };
  for (auto& listed : projects_of(s)) {
    const std::string id = text_member_or(listed, "id");
    json listed_data = listed["data"].is_object() ? std::move(listed["data"]) : json::object();
    // Only a project whose listed document lacks a section is read again and stored.
    if (!fill(id, listed_data)) continue;
    (void)update_project(s, id, [&](json& row) {
      json data = row["data"].is_object() ? row["data"] : json::object();
      const bool changed = fill(id, data);
      row["data"] = std::move(data);
      return changed;
    });
  }
}

json long_horizon_state_summary(const ProjectServices& s) {
  ensure_autonomy_foundation_project(s);
  backfill_project_documents(s);
  const json projects = projects_of(s);
  const json episodes = episodes_of(s, "", 20);
  int64_t active_count = 0;
  for (const auto& p : projects)
    if (text_member_or(p, "status") == "active") ++active_count;
  const json active = projects.empty() ? json::object() : projects[0];
  const json tasks = active.contains("id") && active["id"].is_string() ? tasks_of(s, active["id"].get<std::string>(), 20)
                                                                      : json::array();
  const json* packet = active.is_object() && active.contains("data") ? member(active["data"], "resume_packet") : nullptr;
  return json{{"active_project", active},
              {"active_project_count", active_count},
              {"active_tasks", tasks},
              {"episode_count", episodes.size()},
              {"next_resumable_task", next_resumable_task(tasks)},
              {"recent_episodes", episodes},
              {"resume_packet", packet ? *packet : json::object()}};
}

Result<std::string> insert_autonomy_project_task(const ProjectServices& s, std::string_view project_id,
                                                 const json& input) {
  auto task = read_task_input(project_id, input);
  if (!task) return std::unexpected(task.error());
  db::ProjectTaskRow row{.id = task->id,
                         .project_id = std::string(text::trim(project_id)),
                         .phase_id = task->phase_id,
                         .title = task->title,
                         .status = task->status,
                         .priority = task->priority,
                         .acceptance = dump_json(task->acceptance),
                         .evidence = dump_json(task->evidence),
                         .attempts = task->attempts,
                         .last_result = task->last_result,
                         .data = dump_json(task->data)};
  if (auto saved = db::upsert_autonomy_project_task(s.db, &s.ctx, row); !saved) return std::unexpected(saved.error());
  return task->id;
}

void seed_project_tasks_if_empty(const ProjectServices& s, std::string_view project_id, const json& phases,
                                 std::string_view mission) {
  if (!tasks_of(s, project_id, 1).empty()) return;
  for (const auto& task : build_seed_tasks(project_id, phases, mission))
    (void)insert_autonomy_project_task(s, project_id, task);
}

json create_autonomy_project(const ProjectServices& s, const json& body) {
  const RecordLimits limits = record_limits(s.env);
  if (auto refused = record_size_refusal(body, limits.record_bytes, "autonomy project")) return *refused;
  const json object = body.is_object() ? body : json::object();
  std::string mission;
  for (const char* key : {"mission", "goal", "description"})
    if (const json* m = member(object, key)) {
      mission = m->is_string() ? std::string(text::trim(m->get<std::string>())) : "";
      break;
    }
  std::string name;
  if (const json* n = member(object, "name"); n && n->is_string())
    name = n->get<std::string>();
  else
    name = mission.empty() ? "Long-horizon mission" : mission_hint(mission);
  name = std::string(text::trim(name));
  if (name.empty()) return json{{"ok", false}, {"error", "name or mission is required"}};
  std::string id = text::trim(text_member_or(object, "id")).empty()
                       ? ""
                       : std::string(text::trim(text_member_or(object, "id")));
  // Ids name folders and keys; a path or control character in one is refused.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || id.find("..") != std::string::npos)
    return json{{"ok", false}, {"error", "project id may not hold '/', '\\', '..' or NUL"}};
  if (id.empty())
    // The name's short SHA-256: the first eight bytes of its digest as sixteen hex digits.
    id = fmt::format("mission_{}_{}", now_secs(s), db::hash_trimmed_text_sha256(name).substr(0, 16));

  // Creations of one account follow each other, so two of them never both take the last place
  // under the bound; the key is no project's (an id holds no NUL).
  auto creating = lock_project(s, std::string_view("\0creating", 9));
  // The foundation project is made on an account's first read of its projects; made now, it is
  // counted before the bound is checked rather than added after it.
  ensure_autonomy_foundation_project(s);
  auto lock = lock_project(s, id);
  const std::optional<json> stored_row = find_project(s, id);
  if (!stored_row) {
    const auto kept = db::count_autonomy_projects(s.db, &s.ctx);
    if (!kept) return json{{"ok", false}, {"error", kept.error().message}};
    if (auto refused =
            count_refusal(static_cast<size_t>(*kept), limits.autonomy_projects, "autonomy projects"))
      return *refused;
  }
  const json stored = stored_row && (*stored_row)["data"].is_object() ? (*stored_row)["data"] : json::object();
  json phases;
  if (const json* p = member(object, "phases"); p && p->is_array() && !p->empty())
    phases = *p;
  else if (const json* sp = member(stored, "phases"); sp && sp->is_array() && !sp->empty())
    phases = *sp;
  else
    phases = default_mission_phases(mission);
  json gates;
  if (const json* g = member(object, "quality_gates"))
    gates = *g;
  else if (const json* sg = member(stored, "quality_gates"); sg && sg->is_array() && !sg->empty())
    gates = *sg;
  else
    gates = default_mission_gates();
  const json* contract = member(object, "style_contract");
  if (!contract && member(object, "data")) contract = member(object["data"], "style_contract");
  if (!contract || !contract->is_object() || contract->empty()) {
    contract = member(stored, "style_contract");
    if (contract && (!contract->is_object() || contract->empty())) contract = nullptr;
  }
  json document = {
      {"kind", "long_horizon_project"},
      {"source", !text::trim(text_member_or(object, "source")).empty()
                     ? text_member_or(object, "source")
                     : text_member_or(stored, "source", "user_or_agent_created")},
      {"phases", phases},
      {"quality_gates", gates},
      {"style_contract", style_contract_or_default(contract)},
      {"next_action",
       member(object, "next_action") && object["next_action"].is_string()
           ? object["next_action"].get<std::string>()
           : text_member_or(stored, "next_action",
                            "Write the first checkpoint, then decompose into evidence-backed tasks.")}};
  for (const char* key : {"daemon_ledger", "last_daemon_checkpoint", "resume_packet", "atomic_task_policy",
                          "engine_scale_contract", "last_quality_checkpoint", "feature_progress_checklist"})
    if (const json* kept = member(stored, key)) document[key] = *kept;
  if (const json* a = member(object, "auto_execute"))
    document["auto_execute"] = *a;
  else if (const json* sa = member(stored, "auto_execute"))
    document["auto_execute"] = *sa;
  ensure_project_document_sections(document);
  int64_t progress = 0;
  // A whole number past the signed 64-bit range is no progress, not a wrapped negative one.
  if (const json* p = member(object, "progress_pct");
      p && p->is_number_integer() && !(p->is_number_unsigned() && p->get<uint64_t>() > INT64_MAX))
    progress = p->get<int64_t>();
  std::string current = "vision";
  if (phases.is_array() && !phases.empty() && phases[0].is_object() && phases[0].contains("id") && phases[0]["id"].is_string())
    current = phases[0]["id"].get<std::string>();
  const json row = {{"id", id},
                    {"name", name},
                    {"mission", mission},
                    {"status", member(object, "status") && object["status"].is_string() ? object["status"].get<std::string>() : "active"},
                    {"progress_pct", progress},
                    {"current_phase", current},
                    {"data", document}};
  auto saved = db::upsert_autonomy_project(s.db, &s.ctx, row);
  if (!saved) return json{{"ok", false}, {"error", saved.error().message}};
  seed_project_tasks_if_empty(s, *saved, phases, mission);
  (void)update_project(s, *saved, [&](json& fresh) { return refresh_feature_progress_checklist(fresh, tasks_of(s, *saved, 200)); });
  const std::string summary =
      fmt::format("Created long-horizon mission `{}`. Mission: {}", name, mission_hint(mission));
  (void)add_episode(s, *saved, "created", summary, json{{"source", "create_autonomy_project"}});
  (void)refresh_resume_packet(s, *saved, "create_autonomy_project", std::nullopt, summary, nullptr,
                              json{{"source", "create_autonomy_project"}});
  remember(s, "autonomy_project_" + *saved, summary, true);
  return json{{"ok", true}, {"project", row}, {"long_horizon", long_horizon_state_summary(s)}};
}

json queue_project_task(const ProjectServices& s, std::string_view project_id, const json& body) {
  const RecordLimits limits = record_limits(s.env);
  if (auto refused = record_size_refusal(body, limits.record_bytes, "project task")) return *refused;
  const json* title = member(body, "title");
  if (!title) title = member(body, "name");
  if (!title || !title->is_string() || text::trim(title->get<std::string>()).empty())
    return json{{"error", "task title is required"}, {"ok", false}};
  json input = body.is_object() ? body : json::object();
  if (!input.contains("status")) input["status"] = "pending";
  if (!input.contains("priority")) input["priority"] = 50;
  if (!input.contains("acceptance")) input["acceptance"] = json::array({"Evidence proves this task is complete"});
  auto lock = lock_project(s, project_id);
  // A task of an id the project holds replaces it; only a new one needs a place under the bound.
  const json held =
      tasks_of(s, project_id, static_cast<int64_t>(std::min<size_t>(limits.records, INT32_MAX)) + 1);
  const auto asked = read_task_input(project_id, input);
  const bool replaces =
      asked && std::ranges::any_of(held, [&](const json& t) { return text_member_or(t, "id") == asked->id; });
  if (!replaces)
    if (auto refused = count_refusal(held.size(), limits.records, "tasks in this project")) return *refused;
  auto id = insert_autonomy_project_task(s, project_id, input);
  if (!id) return json{{"error", id.error().message}, {"ok", false}};
  (void)update_project(s, project_id, [&](json& row) { return refresh_feature_progress_checklist(row, tasks_of(s, project_id, 200)); });
  (void)add_episode(s, project_id, "task_created",
                    fmt::format("Queued long-horizon task `{}` for project `{}`.", text::trim(title->get<std::string>()), project_id),
                    json{{"source", "create_autonomy_project_task"}, {"task_id", *id}});
  return json{{"long_horizon", long_horizon_state_summary(s)},
              {"ok", true},
              {"project_id", std::string(project_id)},
              {"task_id", *id},
              {"tasks", tasks_of(s, project_id, 200)}};
}

std::optional<json> refresh_resume_packet(const ProjectServices& s, std::string_view project_id, std::string_view source,
                                          const std::optional<std::string>& episode_id, std::string_view summary,
                                          const json* next_task, const json& evidence) {
  std::optional<json> packet;
  (void)update_project(s, project_id, [&](json& row) {
    json document = row["data"].is_object() ? row["data"] : json::object();
    ensure_project_document_sections(document);
    const json task = next_task ? *next_task : next_resumable_task(tasks_of(s, project_id, 200));
    json recent = json::array();
    for (const auto& e : episodes_of(s, project_id, 8))
      recent.push_back(json{{"id", e.value("id", json())},
                            {"kind", e.value("kind", json())},
                            {"summary", text::utf8_prefix_chars(text_member_or(e, "summary"), 360)},
                            {"created_at", e.value("created_at", json())}});
    const int64_t now = now_secs(s);
    const json episode = episode_id ? json(*episode_id) : json(nullptr);
    packet = json{
        {"status", "ready_to_resume"},
        {"source", std::string(source)},
        {"project_id", std::string(project_id)},
        {"current_phase", text_member_or(row, "current_phase")},
        {"summary", text::utf8_prefix_chars(summary, 1200)},
        {"last_checkpoint_at", now},
        {"last_episode_id", episode},
        {"next_task", task},
        {"recent_episodes", std::move(recent)},
        {"verified_evidence",
         evidence.is_object() && !evidence.empty() ? json::array({evidence}) : json::array()},
        {"next_worker_rule",
         "Load this packet, the style contract, atomic task policy, quality gates, and the selected task "
         "acceptance criteria. Do exactly one bounded task, verify it, write a checkpoint, then stop or "
         "continue with the next unblocked task."}};
    const json last_evidence = {{"source", std::string(source)}, {"episode_id", episode}};
    const std::string previous =
        document["resume_packet"].is_object() ? text_member_or(document["resume_packet"], "status") : "";
    set_quality_gate_evidence(document, "resume-after-restart", 6, last_evidence);
    if (!text::trim(summary).empty()) set_quality_gate_evidence(document, "evidence-ledger", 6, last_evidence);
    if (previous != "not_started") set_quality_gate_evidence(document, "decision-journal", 4, last_evidence);
    document["resume_packet"] = *packet;
    document["last_quality_checkpoint"] = json{{"source", std::string(source)},
                                               {"episode_id", episode},
                                               {"summary", text::utf8_prefix_chars(summary, 500)},
                                               {"at", now}};
    row["data"] = std::move(document);
    return true;
  });
  return packet;
}

json record_project_checkpoint(const ProjectServices& s, std::string_view project_id, const json& body) {
  std::string summary;
  for (const char* key : {"summary", "text", "note"})
    if (const json* v = member(body, key)) {
      summary = v->is_string() ? std::string(text::trim(v->get<std::string>())) : "";
      break;
    }
  if (summary.empty()) return json{{"ok", false}, {"error", "summary is required"}};
  const std::string kind = member(body, "kind") && body["kind"].is_string() ? body["kind"].get<std::string>() : "checkpoint";
  const json data = member(body, "data") ? body["data"] : json{{"source", "autonomy_checkpoint_api"}};
  auto episode = add_episode(s, project_id, kind, summary, data);
  if (!episode) return json{{"ok", false}, {"error", episode.error().message}};
  std::string task_id;
  if (const json* t = member(body, "task_id"))
    task_id = t->is_string() ? std::string(text::trim(t->get<std::string>())) : "";
  else if (const json* dt = member(data, "task_id"); dt && dt->is_string())
    task_id = std::string(text::trim(dt->get<std::string>()));
  json evidence = json::object();
  if (const json* e = member(body, "evidence"))
    evidence = *e;
  else if (const json* de = member(data, "evidence"))
    evidence = *de;
  json updated = nullptr;
  if (!task_id.empty()) {
    auto lock = lock_project(s, project_id);
    for (auto task : tasks_of(s, project_id, 200)) {
      if (text_member_or(task, "id") != task_id) continue;
      std::string status = "in_progress";
      for (const json* source : {member(body, "task_status"), member(body, "status"), member(data, "task_status"),
                                 member(data, "status")})
        if (source) {
          if (source->is_string()) status = source->get<std::string>();
          break;
        }
      json task_evidence = task["evidence"].is_object() ? task["evidence"] : json::object();
      task_evidence[*episode] = json{{"kind", kind}, {"summary", summary}, {"evidence", evidence}, {"created_at", now_secs(s)}};
      task["status"] = status;
      task["evidence"] = std::move(task_evidence);
      task["last_result"] = summary;
      (void)insert_autonomy_project_task(s, project_id, task);
      updated = task;
      break;
    }
  }
  remember(s, "autonomy_episode_" + *episode, summary, false);
  const auto packet = refresh_resume_packet(s, project_id, "autonomy_checkpoint_api", *episode, summary,
                                            updated.is_null() ? nullptr : &updated, evidence);
  return json{{"ok", true},
              {"episode_id", *episode},
              {"project_id", std::string(project_id)},
              {"updated_task", updated},
              {"resume_packet", packet ? *packet : json(nullptr)},
              {"long_horizon", long_horizon_state_summary(s)}};
}

json project_episodes_answer(const ProjectServices& s, std::string_view project_id) {
  return json{{"ok", true}, {"project_id", std::string(project_id)}, {"episodes", episodes_of(s, project_id, 50)}};
}

json project_tasks_answer(const ProjectServices& s, std::string_view project_id) {
  ensure_autonomy_foundation_project(s);
  return json{{"ok", true},
              {"project_id", std::string(project_id)},
              {"tasks", tasks_of(s, project_id, 200)},
              {"long_horizon", long_horizon_state_summary(s)}};
}

json project_list_answer(const ProjectServices& s) {
  const json summary = long_horizon_state_summary(s);
  return json{{"ok", true}, {"long_horizon", summary}, {"projects", projects_of(s)}};
}

fs::path missions_folder(const Env& env) {
  const auto base = user_data_folder(env);
  return (base ? *base : app_local_data_dir(env)) / "sivora" / "missions";
}

PathScreen project_path_screen(const Env& env, std::optional<fs::path> workspace) {
  const std::vector<fs::path> roots = {missions_folder(env), file_projects_root(env)};
  const auto home = home_dir(env);
  return [roots, home, workspace](std::string_view mention) -> std::optional<fs::path> {
    std::string text(text::trim(mention));
    if (text.starts_with("~/")) {
      if (!home) return std::nullopt;
      text = (*home / text.substr(2)).string();
    } else if (!text.starts_with("/")) {
      if (!workspace) return std::nullopt;
      text = (*workspace / text).string();
    }
    auto resolved = resolve_inside_roots(text, roots);
    if (!resolved) return std::nullopt;
    for (const auto& root : roots) {
      std::error_code ec;
      const fs::path canonical = fs::weakly_canonical(root, ec);
      if (!ec && canonical == *resolved) return std::nullopt;
    }
    return *resolved;
  };
}

fs::path project_workspace_folder(const Env& env, std::string_view project_id, std::string_view mission) {
  const PathScreen screen = project_path_screen(env);
  for (const auto& word : path_words(mission, false))
    if (auto folder = screen(word)) return *folder;
  return missions_folder(env) / std::string(project_id);
}

json project_resume_answer(const ProjectServices& s, std::string_view project_id, const CheckRunner* run) {
  ensure_autonomy_foundation_project(s);
  backfill_project_documents(s);
  auto row = find_project(s, project_id);
  if (!row) return json{{"ok", false}, {"error", "project not found"}, {"project_id", std::string(project_id)}};
  const json tasks = tasks_of(s, project_id, 200);
  const fs::path workspace = project_workspace_folder(s.env, project_id, text_member_or(*row, "mission"));
  (void)update_project(s, project_id, [&](json& fresh) { return refresh_feature_progress_checklist(fresh, tasks); });
  row = find_project(s, project_id).value_or(*row);
  const json old_list = (*row)["data"].value("feature_progress_checklist", json::array());
  const auto selected = next_open_checklist_item(old_list);
  json gate_result = {{"checked", false}};
  json smoke = {{"artifacts", json::array()}, {"render", {{"checked", false}}}};
  if (selected && run) {
    const std::string description = text_member_or(*selected, "description");
    const PathScreen screen = project_path_screen(s.env, workspace);
    const GateVerdict verdict = run_evidence_gate(description, screen, *run);
    const bool checked = verdict.outcome != GateOutcome::not_checked;
    gate_result = {{"checked", checked},
                   {"passed", checked ? json(verdict.outcome == GateOutcome::pass) : json(nullptr)},
                   {"detail", verdict.detail}};
    for (const auto& word : mentioned_file_paths(description)) {
      const auto path = screen(word);
      std::error_code ec;
      if (path) smoke["artifacts"].push_back(json{{"path", path->string()}, {"exists", fs::exists(*path, ec)}});
    }
    const std::string selected_id = text_member_or(*selected, "id");
    if (checked && !selected_id.empty()) {
      // The verdict lands on the fresh row, and only while the item is still the open one.
      (void)update_project(s, project_id, [&](json& fresh) {
        json data = fresh["data"].is_object() ? fresh["data"] : json::object();
        const json items = normalize_feature_checklist(data.value("feature_progress_checklist", json::array()));
        json proposal = json::array();
        bool replaced = false;
        for (const auto& item : items) {
          if (item["id"] == selected_id) {
            proposal.push_back(
                summarize_feature_item(selected_id, text_member_or(item, "description"),
                                       verdict.outcome == GateOutcome::pass ? "pass" : "fail"));
            replaced = true;
          } else {
            proposal.push_back(item);
          }
        }
        if (!replaced) return false;
        auto merged = guard_feature_checklist(items, proposal);
        if (!merged || data.value("feature_progress_checklist", json::array()) == *merged) return false;
        data["feature_progress_checklist"] = std::move(*merged);
        fresh["data"] = std::move(data);
        return true;
      });
      row = find_project(s, project_id).value_or(*row);
    }
  }
  const json& data = (*row)["data"];
  const json checklist = data.value("feature_progress_checklist", json::array());
  const auto next_item = next_open_checklist_item(checklist);
  const json harness = {{"checklist", checklist},
                        {"selected_item", selected ? *selected : json(nullptr)},
                        {"next_item", next_item ? *next_item : json(nullptr)},
                        {"gate_result", gate_result},
                        {"smoke", smoke},
                        {"all_pass", checklist_all_pass(checklist)}};
  return json{{"ok", true},
              {"project_id", std::string(project_id)},
              {"project", *row},
              {"current_phase", row->value("current_phase", json(nullptr))},
              {"resume_packet", data.value("resume_packet", json::object())},
              {"atomic_task_policy", data.value("atomic_task_policy", default_atomic_task_policy())},
              {"engine_scale_contract", data.value("engine_scale_contract", default_engine_scale_contract())},
              {"style_contract", style_contract_or_default(member(data, "style_contract"))},
              {"quality_gates", quality_gates_or_default(member(data, "quality_gates"))},
              {"feature_progress_checklist", checklist},
              {"resume_harness", harness},
              {"next_feature_item", next_item ? *next_item : json(nullptr)},
              {"next_task", next_resumable_task(tasks)},
              {"tasks", tasks},
              {"recent_episodes", episodes_of(s, project_id, 20)},
              {"resume_instruction",
               "Load this packet before work. First honor the resume_harness: use the feature_progress_checklist, "
               "continue from next_feature_item, do not delete or weaken checks/tests, verify with evidence, write a "
               "checkpoint, and only report complete when every checklist item is pass."}};
}

std::optional<fs::path> resume_page_to_render(const json& answer) {
  const json* harness = member(answer, "resume_harness");
  const json* smoke = harness ? member(*harness, "smoke") : nullptr;
  const json* artifacts = smoke ? member(*smoke, "artifacts") : nullptr;
  if (!artifacts || !artifacts->is_array()) return std::nullopt;
  for (const auto& artifact : *artifacts) {
    const json* path = member(artifact, "path");
    const json* exists = member(artifact, "exists");
    if (!path || !path->is_string() || !exists || *exists != true) continue;
    if (text::ascii_lower(path->get<std::string>()).ends_with(".html")) return fs::path(path->get<std::string>());
  }
  return std::nullopt;
}

void record_resume_render(json& answer, const fs::path& page, const std::optional<std::string>& problem) {
  answer["resume_harness"]["smoke"]["render"] = {{"checked", true},
                                                 {"path", page.string()},
                                                 {"passed", !problem.has_value()},
                                                 {"problem", problem ? json(*problem) : json(nullptr)}};
}

json verify_project_gates(const ProjectServices& s, std::string_view project_id, const CheckRunner& run) {
  const auto row = find_project(s, project_id);
  const fs::path workspace =
      project_workspace_folder(s.env, project_id, row ? text_member_or(*row, "mission") : std::string());
  const PathScreen screen = project_path_screen(s.env, workspace);
  bool all = true;
  json results = json::array();
  for (const auto& task : row ? tasks_of(s, project_id, 200) : json::array()) {
    const json* acceptance = member(task, "acceptance");
    if (!acceptance || !acceptance->is_array()) continue;
    json lines = json::array();
    bool failed = false;
    for (const auto& criterion : *acceptance) {
      if (!criterion.is_string()) continue;
      const GateVerdict verdict = run_evidence_gate(criterion.get<std::string>(), screen, run);
      lines.push_back(verdict.detail);
      if (verdict.outcome == GateOutcome::fail) failed = true;
    }
    if (lines.empty()) continue;
    if (failed) all = false;
    results.push_back(json{{"title", text_member_or(task, "title")},
                           {"status", text_member_or(task, "status")},
                           {"gates_pass", !failed},
                           {"gate_results", std::move(lines)}});
  }
  return json{{"ok", true}, {"project_id", std::string(project_id)}, {"all_gates_pass", all}, {"tasks", std::move(results)}};
}

std::string tick_key(std::string_view project_id) { return "long_horizon:" + std::string(project_id); }

std::optional<json> active_project_for_tick(const ProjectServices& s) {
  for (const auto& p : projects_of(s))
    if (text_member_or(p, "status") == "active") return p;
  return std::nullopt;
}

std::optional<json> run_long_horizon_tick(const ProjectServices& s, bool force,
                                          const std::function<std::optional<uint64_t>(const std::string&)>& last_run) {
  ensure_autonomy_foundation_project(s);
  const auto active = active_project_for_tick(s);
  if (!active) return std::nullopt;
  const std::string id = text_member_or(*active, "id", foundation_project_id(s.ctx.account_id));
  const int64_t now = now_secs(s);
  if (!force) {
    if (const auto last = last_run(tick_key(id)); last && std::max<int64_t>(0, now - static_cast<int64_t>(*last)) < kTickSpacingSecs)
      return std::nullopt;
  }
  auto lock = lock_project(s, id);
  auto project = find_project(s, id);
  if (!project) return std::nullopt;
  const std::string name = text_member_or(*project, "name", "Long-horizon mission");
  const std::string mission = text_member_or(*project, "mission");
  json data = (*project)["data"].is_object() ? (*project)["data"] : json::object();
  const AutonomyPhase phase = current_autonomy_phase(*project);
  const std::string next_action =
      text_member_or(data, "next_action", "Decompose the next milestone into evidence-backed tasks.");
  const std::string focus = phase.acceptance.empty() ? "write the next checkpoint with evidence" : phase.acceptance.front();
  json chosen = next_resumable_task(tasks_of(s, id, 20));
  if (text_member_or(chosen, "status") == "pending") {
    chosen["status"] = "in_progress";
    const json* attempts = member(chosen, "attempts");
    chosen["attempts"] = attempts && attempts->is_number_integer() ? attempts->get<int64_t>() + 1 : 1;
    chosen["last_result"] = "Selected by the long-horizon daemon for the next checkpoint.";
    (void)insert_autonomy_project_task(s, id, chosen);
  }
  const std::string task_id = text_member_or(chosen, "id");
  const std::string task_title = text_member_or(chosen, "title");
  json task_acceptance = json::array();
  if (const json* a = member(chosen, "acceptance"); a && a->is_array())
    for (const auto& c : *a)
      if (c.is_string()) task_acceptance.push_back(c);
  const TickLedger ledger = next_tick_ledger(data.value("daemon_ledger", json::object()), phase.id);
  const bool stuck = ledger.ticks_in_phase >= kStuckTicks;
  const std::string summary = tick_summary(ledger, name, phase.name, task_title, next_action, focus);
  auto episode = add_episode(s, id, "daemon_checkpoint", summary,
                             json{{"source", "zevozu_long_horizon_tick"},
                                  {"project_id", id},
                                  {"mission", mission},
                                  {"phase_id", phase.id},
                                  {"phase_name", phase.name},
                                  {"acceptance", phase.acceptance},
                                  {"next_action", next_action},
                                  {"next_task", chosen.empty() ? json(nullptr) : chosen},
                                  {"next_task_acceptance", task_acceptance},
                                  {"tick_count", ledger.tick_count},
                                  {"created_by", "zevozu-daemon"}});
  if (!episode) return std::nullopt;
  remember(s, "autonomy_daemon_checkpoint_" + *episode, summary, false);
  (void)update_project(s, id, [&](json& fresh) {
    json d = fresh["data"].is_object() ? fresh["data"] : json::object();
    d["daemon_ledger"] = json{{"last_tick_at", now},
                              {"tick_count", ledger.tick_count},
                              {"phase_entered_tick", ledger.phase_entered_tick},
                              {"ticks_in_phase", ledger.ticks_in_phase},
                              {"last_phase_id", phase.id},
                              {"last_phase_name", phase.name},
                              {"last_next_action", next_action},
                              {"last_task_id", task_id},
                              {"last_task_title", task_title},
                              {"last_episode_id", *episode}};
    d["last_daemon_checkpoint"] = json{{"at", now}, {"episode_id", *episode}, {"summary", summary}};
    fresh["data"] = std::move(d);
    if (stuck) fresh["status"] = "needs_input";
    return true;
  });
  (void)refresh_resume_packet(s, id, "zevozu_long_horizon_tick", *episode, summary, chosen.empty() ? nullptr : &chosen,
                              json{{"next_task_id", task_id}, {"phase_id", phase.id}, {"tick_count", ledger.tick_count}});
  if (stuck)
    log::out(fmt::format("[ZEVOZU] Mission '{}' paused: stuck in phase '{}' for {} ticks \xE2\x80\x94 escalated to user.",
                         name, phase.id, ledger.ticks_in_phase));
  return json{{"episode_id", *episode}, {"phase_id", phase.id}, {"project_id", id}, {"summary", summary},
              {"tick_count", ledger.tick_count}};
}

size_t retire_milestone_missions(const ProjectServices& s) {
  size_t retired = 0;
  for (const auto& p : projects_of(s)) {
    if (text_member_or(p, "status") != "active" || !is_milestone_mission(p)) continue;
    if (update_project(s, text_member_or(p, "id"), [](json& fresh) {
          if (text_member_or(fresh, "status") != "active") return false;
          fresh["status"] = "archived";
          return true;
        }))
      ++retired;
  }
  if (retired > 0) log::out(fmt::format("[ZEVOZU] Retired {} corrupt (recursion-garbage) mission(s).", retired));
  return retired;
}

std::optional<json> select_autonomy_execution_project(const ProjectServices& s) {
  std::vector<json> eligible;
  for (const auto& p : projects_of(s)) {
    if (text_member_or(p, "status") != "active" || is_foundation_project_id(text_member_or(p, "id")))
      continue;
    const json& data = p["data"];
    const bool driven = text_member_or(data, "source") == "operator_massive_scope" ||
                        (member(data, "auto_execute") && data["auto_execute"] == json(true));
    if (!driven || is_milestone_mission(p)) continue;
    const std::string phase = text_member_or(p, "current_phase");
    if (const json* attempts = member(data, "milestone_attempts");
        !phase.empty() && attempts && attempts->is_object() && attempts->contains(phase) &&
        (*attempts)[phase].is_number() && (*attempts)[phase].get<int64_t>() >= static_cast<int64_t>(kMaxMilestoneAttempts))
      continue;
    eligible.push_back(p);
  }
  std::ranges::stable_sort(eligible, {}, [](const json& p) { return text_member_or(p, "created_at"); });
  if (eligible.empty()) return std::nullopt;
  return eligible.front();
}

std::optional<MilestoneAttempt> take_milestone_attempt(const ProjectServices& s) {
  const auto project = select_autonomy_execution_project(s);
  if (!project) return std::nullopt;
  MilestoneAttempt a;
  a.project_id = text_member_or(*project, "id");
  a.project_name = text_member_or(*project, "name", "mission");
  const std::string mission = text_member_or(*project, "mission");
  const AutonomyPhase phase = current_autonomy_phase(*project);
  a.phase_id = phase.id;
  a.milestone = phase.name;
  if (a.phase_id.empty() || text::trim(mission).empty() || text_member_or(*project, "current_phase").empty())
    return std::nullopt;
  a.workspace = project_workspace_folder(s.env, a.project_id, mission);
  const bool taken = update_project(s, a.project_id, [&](json& fresh) {
    json data = fresh["data"].is_object() ? fresh["data"] : json::object();
    json attempts = data.value("milestone_attempts", json::object());
    if (!attempts.is_object()) attempts = json::object();
    a.attempt = (attempts.contains(a.phase_id) && attempts[a.phase_id].is_number_unsigned()
                     ? attempts[a.phase_id].get<uint64_t>()
                     : 0) + 1;
    attempts[a.phase_id] = a.attempt;
    data["milestone_attempts"] = std::move(attempts);
    fresh["data"] = std::move(data);
    return true;
  });
  if (!taken) return std::nullopt;
  std::string last_failure;
  if (a.attempt >= 2)
    for (const auto& e : episodes_of(s, a.project_id, 30)) {
      if (text_member_or(e, "kind") != "milestone_attempt") continue;
      const json& d = e["data"];
      if (text_member_or(d, "phase_id") != a.phase_id || text_member_or(d, "status") == "done") continue;
      last_failure = text_member_or(e, "summary");
      break;
    }
  a.prompt = milestone_prompt(mission, a.milestone, phase.acceptance, a.attempt, last_failure);
  return a;
}

MilestoneRunOutcome milestone_run_outcome(std::string_view last_event_data) {
  MilestoneRunOutcome out;
  const json data = parse_json_or_discarded(last_event_data);
  if (!data.is_object()) {
    out.final_text = std::string(last_event_data);
    return out;
  }
  out.final_text = text_member_or(data, "summary");
  if (const json* n = member(data, "iterations"); n && n->is_number_unsigned())
    out.iterations = static_cast<uint32_t>(std::min<uint64_t>(n->get<uint64_t>(), UINT32_MAX));
  if (const json* files = member(data, "files_changed"); files && files->is_array())
    for (const json& f : *files)
      if (f.is_string()) out.files_changed.push_back(f.get<std::string>());
  return out;
}

void record_milestone_attempt(const ProjectServices& s, const MilestoneAttempt& a, std::string_view status,
                              const MilestoneRunOutcome& run) {
  const std::string summary = fmt::format("Milestone '{}' attempt ({}): {}", a.milestone, status,
                                          text::utf8_prefix_chars(text::trim(run.final_text), 600));
  auto episode = add_episode(s, a.project_id, "milestone_attempt", summary,
                             json{{"phase_id", a.phase_id},
                                  {"status", std::string(status)},
                                  {"iterations", run.iterations},
                                  {"files_changed", run.files_changed},
                                  {"attempt", a.attempt},
                                  {"workspace", a.workspace.string()}});
  (void)refresh_resume_packet(s, a.project_id, "closet_worker_milestone_attempt",
                              episode ? std::optional<std::string>(*episode) : std::nullopt,
                              fmt::format("Milestone `{}` attempt finished with status `{}`.", a.milestone, status), nullptr,
                              json{{"phase_id", a.phase_id},
                                   {"status", std::string(status)},
                                   {"iterations", run.iterations},
                                   {"files_changed", run.files_changed}});
}

void evaluate_autonomy_phase(const ProjectServices& s, const CheckRunner& run, const PhaseJudge& judge,
                             const std::function<void(const std::string&)>& notify) {
  auto project = select_autonomy_execution_project(s);
  if (!project) project = active_project_for_tick(s);
  if (!project) return;
  const std::string id = text_member_or(*project, "id");
  if (id.empty()) return;
  const AutonomyPhase phase = current_autonomy_phase(*project);
  const json phases = (*project)["data"].value("phases", json::array());
  if (phase.acceptance.empty() || !phases.is_array() || phases.empty()) return;
  const fs::path workspace = project_workspace_folder(s.env, id, text_member_or(*project, "mission"));
  const PathScreen screen = project_path_screen(s.env, workspace);
  const PhaseCheck checked = check_phase_criteria(phase.acceptance, workspace, screen, run);
  const std::string tag = fmt::format("[ZEVOZU] phase-eval '{}': ", phase.name);
  if (checked == PhaseCheck::not_met) {
    log::out(tag + "acceptance objectively NOT met on disk \xE2\x80\x94 not advancing.");
    return;
  }
  if (checked == PhaseCheck::runtime_failed) {
    log::out(tag + "runtime self-check FAILED (deliverable does not run/compile/pass tests) \xE2\x80\x94 not advancing.");
    return;
  }
  if (checked == PhaseCheck::verified_on_disk) {
    log::out(tag + "acceptance objectively MET (verified on disk) \xE2\x80\x94 advancing.");
  } else {
    std::string evidence;
    for (const std::string& line : mission_note_lines(episodes_of(s, id, 100), 100))
      evidence += (evidence.empty() ? "" : "\n") + line;
    if (text::trim(evidence).empty()) {
      log::out(tag + "no real evidence yet (only bookkeeping) \xE2\x80\x94 not advancing.");
      return;
    }
    log::out(tag + "evidence=" + text::utf8_prefix_chars(evidence, 160));
    std::string user = "Acceptance criteria for this phase:\n";
    for (const auto& c : phase.acceptance) user += "- " + c + "\n";
    user += "\nEvidence produced so far (most recent first):\n" + evidence +
            "\n\nQuestion: Does the evidence above satisfy the acceptance criteria? A concrete result or produced "
            "deliverable counts as satisfied; a vague plan or 'next step' with no result does not. Answer with exactly "
            "one word: YES or NO.";
    const auto reply = judge(
        "You are a fair, decisive checker. You compare evidence against acceptance criteria and answer with exactly "
        "one word: YES if the evidence satisfies the criteria, otherwise NO.",
        user);
    if (!reply) return;
    std::string verdict(text::trim(*reply));
    for (char& c : verdict) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    log::out(tag + "verdict=" + text::utf8_prefix_chars(verdict, 80));
    if (!judge_accepts(verdict)) return;
  }
  // The advance: a fresh row under the lock, so a phase another writer moved meanwhile is not
  // moved again.
  const json tasks = tasks_of(s, id, 200);
  std::optional<std::pair<std::string, std::string>> outcome;  // kind, summary
  json outcome_data;
  std::optional<std::string> done_notice;  // sent once the completed project is stored
  (void)update_project(s, id, [&](json& fresh) {
    if (text_member_or(fresh, "current_phase") != text_member_or(*project, "current_phase") ||
        text_member_or(fresh, "status") != text_member_or(*project, "status"))
      return false;
    refresh_feature_progress_checklist(fresh, tasks);
    json data = fresh["data"].is_object() ? fresh["data"] : json::object();
    const json items = normalize_feature_checklist(data.value("feature_progress_checklist", json::array()));
    const std::string label(text::trim("Complete " + phase.name + ":"));
    json marked = json::array();
    bool replaced = false;
    for (const auto& item : items) {
      if (!label.empty() && std::string(text::trim(text_member_or(item, "description"))).starts_with(label)) {
        marked.push_back(
            summarize_feature_item(text_member_or(item, "id"), text_member_or(item, "description"), "pass"));
        replaced = true;
      } else {
        marked.push_back(item);
      }
    }
    if (replaced) {
      if (auto merged = guard_feature_checklist(items, marked)) data["feature_progress_checklist"] = *merged;
    } else {
      data["feature_progress_checklist"] = items;
    }
    const std::string mission_name = text_member_or(fresh, "name", "Mission");
    const json stored_phases = data.value("phases", json::array());
    if (std::ranges::none_of(stored_phases, [&](const json& p) {
          return text_member_or(p, "id") == phase.id && p.contains("id");
        }))
      return false;
    if (const auto next = phase_after(stored_phases, phase.id)) {
      const std::string next_id = text_member_or(*next, "id");
      if (next_id.empty()) return false;
      fresh["current_phase"] = next_id;
      outcome = {"phase_advanced",
                 fmt::format("Phase `{}` accepted as complete; advancing `{}` to phase `{}`.", phase.name,
                             mission_name, text_member_or(*next, "name", next_id))};
      outcome_data = json{{"from", phase.id}, {"to", next_id}};
    } else if (checklist_all_pass(data["feature_progress_checklist"])) {
      fresh["status"] = "completed";
      outcome = {"mission_complete",
                 fmt::format("Mission `{}` complete: final phase `{}` accepted with evidence.", mission_name, phase.name)};
      outcome_data = json{{"phase", phase.id}};
      if (!(data.contains("notify_on_done") && data["notify_on_done"] == json(false)))
        done_notice = fmt::format(
            "\xE2\x9C\x85 Mission complete: {}. All milestones met with evidence \xE2\x80\x94 open the dashboard to "
            "review.",
            mission_name);
    } else {
      const auto item = next_open_checklist_item(data["feature_progress_checklist"]);
      outcome = {
          "mission_incomplete",
          fmt::format(
              "Mission `{}` is not complete yet: final phase `{}` passed, but the feature checklist still "
              "has required non-pass items. Next item: {}",
              mission_name, phase.name,
              item ? text_member_or(*item, "description", "unknown checklist item")
                   : std::string("unknown checklist item"))};
      outcome_data = json{{"phase", phase.id}, {"next_feature_item", item ? *item : json::object()}};
    }
    fresh["data"] = std::move(data);
    return true;
  });
  if (!outcome) return;
  (void)add_episode(s, id, outcome->first, outcome->second, outcome_data);
  if (done_notice) notify(*done_notice);
  log::out("[ZEVOZU] " + outcome->second);
}

}  // namespace sivo::autonomy
