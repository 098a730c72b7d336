#include "api/skills/routes.h"

#include <map>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "api/skills/skill_import.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/skill_store.h"
#include "learning/instruction_screen.h"
#include "server/blocking_work.h"
#include "skills/skill_files.h"
#include "tools/permission_profile.h"

namespace sivo::api::skills {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Deps = SkillsDeps;

// A device-wide key: the overrides change the lists every account sees.
constexpr std::string_view kOverridesKey = "skill_enabled_overrides";

using sivo::api::common::json_answer;

// The overrides: skill id (or name) to enabled; a missing row, text that does not read, or
// anything but an object of booleans is none.
std::map<std::string, bool> load_overrides(db::Database& db) {
  std::map<std::string, bool> overrides;
  const std::optional<std::string> stored = db::read_setting_row(db, 1, kOverridesKey);
  if (!stored) return overrides;
  auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_object()) return overrides;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_boolean()) return {};
    overrides[key] = value.get<bool>();
  }
  return overrides;
}

struct SkillLists {
  std::vector<db::Skill> builtin;
  std::vector<db::Skill> user;
};

SkillLists list_builtin_and_user_skills(db::Database& db) {
  const std::map<std::string, bool> overrides = load_overrides(db);
  db::ensure_skill_tables(db);
  SkillLists lists;
  for (db::Skill& skill : db::list_skills(db)) {
    if (auto by_id = overrides.find(skill.id); by_id != overrides.end())
      skill.enabled = by_id->second;
    else if (auto by_name = overrides.find(skill.name); by_name != overrides.end())
      skill.enabled = by_name->second;
    (skill.builtin ? lists.builtin : lists.user).push_back(std::move(skill));
  }
  return lists;
}

json rendered(const std::vector<db::Skill>& skills) {
  json out = json::array();
  for (const db::Skill& skill : skills) out.push_back(json(db::skill_to_json(skill)));
  return out;
}

std::vector<std::string> trimmed_texts(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& element : value) {
    if (!element.is_string()) continue;
    const std::string_view trimmed = text::trim(element.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::optional<std::string> trimmed_optional(const json& body, const char* key) {
  std::string value(text::trim(text_member_or(body, key)));
  if (value.empty()) return std::nullopt;
  return value;
}

// Full Unicode lower-casing, then each character that is not an ASCII letter or digit one "_",
// the outer ones stripped (inner runs stay).
std::string id_from_name(std::string_view name) {
  const std::string lower = text::to_lower(name);
  std::string id;
  for (size_t i = 0; i < lower.size(); ++i) {
    const auto c = static_cast<unsigned char>(lower[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += static_cast<char>(c);
      continue;
    }
    id += '_';
    // The rest of a multi-byte character belongs to the same "_".
    while (i + 1 < lower.size() && (static_cast<unsigned char>(lower[i + 1]) & 0xC0) == 0x80) ++i;
  }
  const size_t first = id.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return id.substr(first, id.find_last_not_of('_') - first + 1);
}

// The body of a create as a record, or the refusal.
std::variant<db::Skill, std::string> skill_from_body(const json& sent) {
  const json body = sent.is_object() ? sent : json::object();
  const bool has_name = body.is_object() && body.contains("name");
  const std::string name(text::trim(text_member_or(body, has_name ? "name" : "display_name")));
  if (name.empty()) return std::string("name required");
  std::string id(text::trim(text_member_or(body, "id")));
  if (id.empty()) id = id_from_name(name);
  if (id.empty()) return std::string("valid id required");
  db::Skill skill;
  skill.id = id;
  skill.name = id;
  skill.display_name = name;
  skill.description = text_member_or(body, "description");
  skill.triggers = trimmed_texts(body.value("triggers", json()));
  skill.steps = trimmed_texts(body.value("steps", json()));
  skill.pipeline = body.contains("pipeline") && body["pipeline"].is_string()
                       ? body["pipeline"].get<std::string>()
                       : std::string("operator");
  skill.enabled =
      body.contains("enabled") && body["enabled"].is_boolean() ? body["enabled"].get<bool>() : true;
  skill.success_rate = 1.0F;
  skill.source_url = trimmed_optional(body, "source_url");
  skill.source_type = trimmed_optional(body, "source_type");
  skill.import_status = trimmed_optional(body, "import_status");
  skill.trust_level = trimmed_optional(body, "trust_level");
  return skill;
}

// Stores a new record or replaces the stored one of its id: the error text of the replacement
// when both fail.
std::optional<std::string> store_skill(db::Database& db, const db::Skill& skill) {
  db::ensure_skill_tables(db);
  if (!db::create_skill_checked(db, skill)) return std::nullopt;
  return db::update_skill_checked(db, skill);
}

awaitable<http::Response> get_flat(http::Request&, const Deps& deps) {
  SkillLists lists = list_builtin_and_user_skills(*deps.database);
  json all = rendered(lists.builtin);
  for (json& skill : rendered(lists.user)) all.push_back(std::move(skill));
  co_return json_answer(all);
}

awaitable<http::Response> get_grouped(http::Request&, const Deps& deps) {
  const SkillLists lists = list_builtin_and_user_skills(*deps.database);
  co_return json_answer(json{{"builtin", rendered(lists.builtin)}, {"user", rendered(lists.user)}});
}

awaitable<http::Response> post_skill(http::Request& request, const Deps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  auto made = skill_from_body(body);
  if (auto* refusal = std::get_if<std::string>(&made))
    co_return json_answer(json{{"ok", false}, {"error", *refusal}});
  const db::Skill& skill = std::get<db::Skill>(made);
  if (auto failed = store_skill(*deps.database, skill))
    co_return json_answer(json{{"ok", false}, {"error", *failed}});
  co_return json_answer(json{{"ok", true}, {"skill", db::skill_to_json(skill)}});
}

// A built-in skill's enabled flag is kept in the overrides, under their lock so that concurrent
// changes of different skills all stay.
void store_override(const Deps& deps, const std::string& id, bool enabled) {
  const auto held = deps.locks->lock({1, std::string(kOverridesKey)});
  std::map<std::string, bool> overrides = load_overrides(*deps.database);
  overrides[id] = enabled;
  json map = json::object();
  for (const auto& [key, value] : overrides) map[key] = value;
  (void)db::upsert_setting(*deps.database, nullptr, 1, kOverridesKey, dump_json(map));
}

awaitable<http::Response> put_skill(http::Request& request, const Deps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string id(request.param("name").value_or(""));
  db::ensure_skill_tables(*deps.database);
  std::optional<db::Skill> loaded = db::load_skill(*deps.database, id);
  if (!loaded) co_return json_answer(json{{"ok", false}, {"error", "skill not found"}});
  db::Skill skill = std::move(*loaded);
  if (body.is_object()) {
    if (body.contains("enabled") && body["enabled"].is_boolean()) {
      skill.enabled = body["enabled"].get<bool>();
      if (skill.builtin) store_override(deps, skill.id, skill.enabled);
    }
    const std::string display(text::trim(text_member_or(body, "display_name")));
    if (!display.empty()) skill.display_name = display;
    if (body.contains("description") && body["description"].is_string())
      skill.description = body["description"].get<std::string>();
    if (body.contains("triggers") && body["triggers"].is_array())
      skill.triggers = trimmed_texts(body["triggers"]);
    if (body.contains("steps") && body["steps"].is_array()) skill.steps = trimmed_texts(body["steps"]);
    if (body.contains("pipeline") && body["pipeline"].is_string())
      skill.pipeline = body["pipeline"].get<std::string>();
  }
  (void)db::reactivate_skill(*deps.database, skill);
  if (!skill.builtin) {
    if (auto failed = db::update_skill_checked(*deps.database, skill))
      co_return json_answer(json{{"ok", false}, {"error", *failed}});
  }
  co_return json_answer(json{{"ok", true}, {"skill", db::skill_to_json(skill)}});
}

awaitable<http::Response> delete_skill(http::Request& request, const Deps& deps) {
  const std::string id(request.param("name").value_or(""));
  if (auto failed = db::delete_skill_checked(*deps.database, id))
    co_return json_answer(json{{"ok", false}, {"deleted", false}, {"error", *failed}});
  co_return json_answer(json{{"ok", true}, {"deleted", true}});
}

awaitable<http::Response> post_route(http::Request& request, const Deps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string message = text_member_or(body, "message");
  if (message.empty()) co_return json_answer(json{{"skill", nullptr}});
  db::ensure_skill_tables(*deps.database);
  const std::optional<db::Skill> skill = db::match_skill_for_request(*deps.database, message);
  if (!skill) co_return json_answer(json{{"skill", nullptr}});
  co_return json_answer(json{{"skill",
                              {{"id", skill->id},
                               {"name", skill->name},
                               {"display_name", skill->display_name},
                               {"description", skill->description},
                               {"pipeline", skill->pipeline ? json(*skill->pipeline) : json(nullptr)}}}});
}

// The first candidate that gives a skill description, or the failure to answer. A body past the
// cap ends the import at once: the fetch stops reading it there.
awaitable<std::variant<std::pair<std::string, std::string>, std::string>> fetch_source(
    const Deps& deps, std::vector<std::string> candidates) {
  std::optional<std::string> last_failure;
  for (const std::string& candidate : candidates) {
    PublicFetchRequest fetch;
    fetch.url = candidate;
    fetch.max_bytes = kSkillSourceMaxBytes;
    fetch.total_timeout = std::chrono::seconds(20);
    auto pending = deps.fetch_url(std::move(fetch));
    PublicFetchOutcome outcome = co_await std::move(pending);
    if (!outcome) {
      if (outcome.error().kind == HttpErrorKind::body_too_large)
        co_return std::string("skill source is too large for safe dashboard import");
      if (outcome.error().kind == HttpErrorKind::blocked)
        co_return std::string("refusing to fetch skill import from local/private host");
      last_failure = outcome.error().message;
      continue;
    }
    const int status = outcome->response.head.status;
    if (status < 200 || status > 299) {
      last_failure =
          candidate + " returned " + std::to_string(status) + " " + std::string(http_reason_phrase(status));
      continue;
    }
    if (auto refused = source_refusal(outcome->response.body)) {
      last_failure = *refused;
      continue;
    }
    // A skill's text becomes prompt text once it is trusted: one that would move a safety
    // boundary is not stored at all.
    const sivo::learning::InstructionScreen screen =
        sivo::learning::screen_learned_instruction(outcome->response.body);
    if (screen.quarantined) {
      std::string matched;
      for (const std::string& token : screen.matched_tokens) matched += (matched.empty() ? "" : ", ") + token;
      co_return "skill source holds text that would move a safety boundary: " + matched;
    }
    co_return std::pair{outcome->final_url.empty() ? candidate : outcome->final_url,
                        std::move(outcome->response.body)};
  }
  co_return last_failure.value_or("could not fetch skill source");
}

awaitable<http::Response> post_import(http::Request& request, const Deps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const CheckedImportUrl checked = check_import_url(text_member_or(body, "url"));
  if (!checked.url) co_return json_answer(json{{"ok", false}, {"error", checked.refusal}});
  auto fetching = fetch_source(deps, import_candidates(*checked.url));
  auto fetched = co_await std::move(fetching);
  if (auto* failed = std::get_if<std::string>(&fetched))
    co_return json_answer(json{{"ok", false}, {"error", *failed}});
  const auto& [source_url, text] = std::get<std::pair<std::string, std::string>>(fetched);
  const db::Skill skill = imported_skill(source_url, text);
  auto storing = server::run_blocking_work(*deps.blocking_pool,
                                           [&deps, &skill] { return store_skill(*deps.database, skill); });
  const std::optional<std::string> store_failed = co_await std::move(storing);
  if (store_failed) co_return json_answer(json{{"ok", false}, {"error", *store_failed}});
  co_return json_answer(
      json{{"ok", true},
           {"review_required", true},
           {"message", "Skill imported into your personal add-ons and left disabled for review."},
           {"skill", db::skill_to_json(skill)}});
}

// The skill candidates the operator distilled, waiting for the owner.
awaitable<http::Response> get_candidates(http::Request&, const Deps& deps) {
  json ids = json::array();
  for (const std::string& id : ::sivo::skills::list_skill_candidates(*deps.env)) ids.push_back(id);
  co_return json_answer(json{{"candidates", std::move(ids)}});
}

// The owner promotes a candidate into the learned skills later runs read.
awaitable<http::Response> post_promote_candidate(http::Request& request, const Deps& deps) {
  const std::string id(request.param("id").value_or(""));
  const Result<std::filesystem::path> promoted = ::sivo::skills::promote_skill_candidate(*deps.env, id);
  if (!promoted) co_return json_answer(json{{"ok", false}, {"error", promoted.error().message}});
  co_return json_answer(json{{"ok", true}, {"skill", id}, {"path", promoted->string()}});
}

std::string_view permission_name(tools::ToolVerdict verdict) {
  switch (verdict) {
    case tools::ToolVerdict::allow:
      return "Allow";
    case tools::ToolVerdict::approval_needed:
      return "Ask";
    case tools::ToolVerdict::deny:
      return "Deny";
    case tools::ToolVerdict::allow_listed:
      return "Bypass";
  }
  return "Deny";
}

// The rules a named agent's tool calls are judged by; an agent of any other name (compared
// exactly) may call nothing.
awaitable<http::Response> get_permissions(http::Request& request, const Deps&) {
  const std::string agent(request.param("agent").value_or(""));
  std::vector<tools::ToolRule> rules = {{"*", tools::ToolVerdict::deny}};
  if (agent == "operator")
    rules = tools::all_operator_tool_names().rules;
  else if (agent == "coder")
    rules = tools::coder_tool_policy().rules;
  else if (agent == "tester")
    rules = tools::tester_tool_policy().rules;
  json listed = json::array();
  for (const tools::ToolRule& rule : rules)
    listed.push_back({{"pattern", rule.pattern}, {"permission", permission_name(rule.verdict)}});
  co_return json_answer(json{{"agent_id", agent}, {"rules", listed}});
}

}  // namespace

server::RouteTable routes(SkillsDeps deps) {
  const auto shared = std::make_shared<const SkillsDeps>(std::move(deps));
  auto row = [&](const char* method, const char* path, std::vector<std::string> aliases,
                 server::RouteAccess access, server::RouteRuns runs, common::DepsHandler<Deps> handler) {
    return server::RouteRow{.method = method,
                            .path = path,
                            .aliases = std::move(aliases),
                            .handler = common::with_deps(shared, handler),
                            .runs = runs,
                            .access = access};
  };
  using server::RouteAccess;
  using server::RouteRuns;
  return {
      row("GET", "/api/skills", {"/swarm/skills", "/api/swarm/skills"}, RouteAccess::token,
          RouteRuns::blocking, get_flat),
      row("GET", "/skills", {}, RouteAccess::token, RouteRuns::blocking, get_grouped),
      row("POST", "/api/skills", {"/skills", "/swarm/skills"}, RouteAccess::owner, RouteRuns::blocking,
          post_skill),
      row("PUT", "/api/skills/{name}", {"/skills/{name}", "/swarm/skills/{name}"}, RouteAccess::owner,
          RouteRuns::blocking, put_skill),
      row("DELETE", "/api/skills/{name}", {"/skills/{name}", "/swarm/skills/{name}"}, RouteAccess::owner,
          RouteRuns::blocking, delete_skill),
      row("POST", "/api/skills/route", {}, RouteAccess::token, RouteRuns::blocking, post_route),
      row("GET", "/api/security/permissions/{agent}", {}, RouteAccess::token, RouteRuns::inline_,
          get_permissions),
      // Inline: it waits on the network.
      row("POST", "/api/skills/import", {}, RouteAccess::owner, RouteRuns::inline_, post_import),
      // A candidate becomes prompt text of every later run: the owner's alone, to see and to promote.
      row("GET", "/api/skills/candidates", {}, RouteAccess::owner, RouteRuns::blocking, get_candidates),
      row("POST", "/api/skills/candidates/{id}/promote", {}, RouteAccess::owner, RouteRuns::blocking,
          post_promote_candidate),
  };
}

}  // namespace sivo::api::skills
