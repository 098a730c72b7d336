#include "api/conversation_tools/chat_projects.h"

#include <algorithm>
#include <variant>

#include "api/common/json_body.h"
#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"

namespace sivo::api::conversation_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

std::optional<Project> project_of(const json& item) {
  if (!item.is_object()) return std::nullopt;
  Project p;
  auto id = item.find("id");
  auto name = item.find("name");
  if (id == item.end() || !id->is_string() || name == item.end() || !name->is_string()) return std::nullopt;
  p.id = id->get<std::string>();
  p.name = name->get<std::string>();
  if (auto ids = item.find("conversation_ids"); ids != item.end() && ids->is_array())
    for (const json& cid : *ids)
      if (cid.is_number_integer()) p.conversation_ids.push_back(cid.get<int64_t>());
  if (auto at = item.find("created_at"); at != item.end() && at->is_number_integer())
    p.created_at = at->get<int64_t>();
  return p;
}

http::Response json_200(const json& body) { return http::Response::json(200, dump_json(body)); }

std::string project_param(const http::Request& request) {
  return std::string(request.param("id").value_or(""));
}

}  // namespace

std::vector<Project> parse_chat_projects(const json& document) {
  std::vector<Project> projects;
  if (!document.is_array()) return projects;
  for (const json& item : document) {
    std::optional<Project> p = project_of(item);
    // One malformed entry makes the document unreadable, as a document that does not parse.
    if (!p) return {};
    projects.push_back(std::move(*p));
  }
  return projects;
}

nlohmann::ordered_json stored_chat_projects(const std::vector<Project>& projects) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Project& p : projects) {
    nlohmann::ordered_json item;
    item["id"] = p.id;
    item["name"] = p.name;
    item["conversation_ids"] = p.conversation_ids;
    item["created_at"] = p.created_at;
    list.push_back(std::move(item));
  }
  return list;
}

json serialize_project(const std::vector<Project>& projects) {
  json list = json::array();
  for (const Project& p : projects)
    list.push_back(json{{"conversation_ids", p.conversation_ids},
                        {"created_at", p.created_at},
                        {"id", p.id},
                        {"name", p.name}});
  return list;
}

std::vector<Project> load_chat_projects(const ConversationToolsDeps& deps, int64_t account) {
  return parse_chat_projects(db::read_setting_document(*deps.database, account, kProjectsKey));
}

std::optional<std::vector<Project>> projects_to_change(const std::optional<std::string>& stored) {
  if (!stored) return std::vector<Project>{};
  const Result<json> document = parse_json(*stored);
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<Project> projects = parse_chat_projects(*document);
  if (projects.size() != document->size()) return std::nullopt;
  return projects;
}

bool change_chat_projects(const ConversationToolsDeps& deps, int64_t account,
                          const std::function<bool(std::vector<Project>&)>& change) {
  const auto held = deps.locks->lock({account, std::string(kProjectsKey)});
  // A stored list that cannot be read is kept as it is: writing the changed empty list over it
  // would lose every project it holds.
  std::optional<std::vector<Project>> projects =
      projects_to_change(db::read_setting_row(*deps.database, account, kProjectsKey));
  if (!projects || !change(*projects)) return false;
  const std::string text =
      stored_chat_projects(*projects).dump(-1, ' ', false, json::error_handler_t::replace);
  return db::upsert_setting(*deps.database, nullptr, account, kProjectsKey, text).has_value();
}

awaitable<http::Response> post_chat_project(http::Request& request, const ConversationToolsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);
  Project project;
  project.name = "Untitled";
  // The name as sent, an empty one included; "Untitled" only when there is no text.
  if (body.is_object())
    if (auto it = body.find("name"); it != body.end() && it->is_string())
      project.name = it->get<std::string>();
  const auto now = deps.clock->system_now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  project.created_at = ms / 1000;
  const int64_t account = request.context.account_id;
  // Two projects made in the same millisecond get distinct ids.
  bool read = false;
  bool saved = change_chat_projects(deps, account, [&](std::vector<Project>& projects) {
    read = true;
    int64_t stamp = ms;
    while (std::ranges::find(projects, "proj_" + std::to_string(stamp), &Project::id) != projects.end())
      ++stamp;
    project.id = "proj_" + std::to_string(stamp);
    projects.push_back(project);
    return true;
  });
  if (!read)
    co_return http::Response::json(
        409, dump_json(json{{"error",
                             "the stored project list cannot be read; it is kept as it is and no project "
                             "was added"}}));
  if (!saved) co_return http::Response::json(500, dump_json(json{{"error", "project not saved"}}));
  co_return json_200(json{{"id", project.id}, {"name", project.name}});
}

awaitable<http::Response> get_chat_projects(http::Request& request, const ConversationToolsDeps& deps) {
  co_return json_200(serialize_project(load_chat_projects(deps, request.context.account_id)));
}

awaitable<http::Response> get_api_chat_projects(http::Request& request, const ConversationToolsDeps& deps) {
  co_return json_200(
      json{{"projects", serialize_project(load_chat_projects(deps, request.context.account_id))}});
}

bool move_conversation_to_project(std::vector<Project>& projects, std::string_view project_id,
                                  int64_t conversation_id) {
  auto target = std::ranges::find(projects, project_id, &Project::id);
  if (target == projects.end()) return false;
  for (Project& p : projects) std::erase(p.conversation_ids, conversation_id);
  target->conversation_ids.push_back(conversation_id);
  return true;
}

namespace {

// The body's "conversation_id" when it is a positive integer.
std::optional<int64_t> conversation_member(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("conversation_id");
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t id = it->get<int64_t>();
  return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

}  // namespace

awaitable<http::Response> patch_chat_project(http::Request& request, const ConversationToolsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);
  std::optional<std::string> new_name;
  if (body.is_object())
    if (auto it = body.find("name"); it != body.end() && it->is_string())
      if (const std::string_view trimmed = text::trim(it->get_ref<const std::string&>()); !trimmed.empty())
        new_name = std::string(trimmed);
  const std::string id = project_param(request);
  const std::optional<int64_t> conversation = conversation_member(body);
  // Only a conversation of the account is filed: another account's id would leak into this list.
  if (conversation) {
    const auto owned = db::conversation_belongs_to_account(*deps.database, &request.context, *conversation);
    if (!owned || !*owned)
      co_return json_200(json{{"conversation_id", *conversation}, {"error", "conversation not found"}, {"id", id}});
  }
  std::optional<Project> now;
  change_chat_projects(deps, request.context.account_id, [&](std::vector<Project>& projects) {
    auto found = std::ranges::find(projects, id, &Project::id);
    if (found == projects.end()) return false;
    if (new_name) found->name = *new_name;
    if (conversation) move_conversation_to_project(projects, id, *conversation);
    now = *std::ranges::find(projects, id, &Project::id);
    return true;
  });
  if (!now) co_return json_200(json{{"error", "project not found"}, {"id", id}});
  // A rename answers as it always did; a move also names the project's conversations now.
  json answer{{"id", id}, {"name", now->name}, {"ok", true}};
  if (conversation) answer["conversation_ids"] = now->conversation_ids;
  co_return json_200(answer);
}

awaitable<http::Response> delete_chat_project(http::Request& request, const ConversationToolsDeps& deps) {
  const std::string id = project_param(request);
  bool removed = false;
  change_chat_projects(deps, request.context.account_id, [&](std::vector<Project>& projects) {
    removed = std::erase_if(projects, [&](const Project& p) { return p.id == id; }) > 0;
    return removed;
  });
  if (!removed) co_return json_200(json{{"error", "project not found"}, {"id", id}});
  co_return json_200(json{{"id", id}, {"ok", true}});
}

}  // namespace sivo::api::conversation_tools
