// Chat projects: the named folders of the chat sidebar, kept as one JSON array in the account's
// "projects" setting. Reading, writing and changing that list, and the list, rename and delete
// routes of /chat/projects.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/conversation_tools/conversation_tools_deps.h"
#include "core/result.h"
#include "http/message.h"

namespace sivo::api::conversation_tools {

inline constexpr std::string_view kProjectsKey = "projects";

struct Project {
  std::string id;
  std::string name;
  std::vector<int64_t> conversation_ids;
  int64_t created_at = 0;
};

// The stored document's projects; an unreadable document is the empty list.
std::vector<Project> parse_chat_projects(const nlohmann::json& document);
// The list as stored: objects with id, name, conversation_ids, created_at in that order.
nlohmann::ordered_json stored_chat_projects(const std::vector<Project>& projects);
// The list as answered: objects with their keys in ascending order.
nlohmann::json serialize_project(const std::vector<Project>& projects);

std::vector<Project> load_chat_projects(const ConversationToolsDeps& deps, int64_t account);
// The list a change starts from, of the stored text: empty when nothing is stored; none when the
// text is not a list of whole projects, which a change must not write over.
std::optional<std::vector<Project>> projects_to_change(const std::optional<std::string>& stored);
// Reads the list, lets `change` edit it and writes it back unless `change` says false, all under
// the lock of the account's "projects" key, so two changes never lose one another. False, with
// `change` not called, when the stored list cannot be read; false when `change` declined or the
// write failed.
bool change_chat_projects(const ConversationToolsDeps& deps, int64_t account,
                          const std::function<bool(std::vector<Project>&)>& change);

// POST /chat/projects: appends a project named by the body's "name" (trimmed; "Untitled" when
// blank or absent) with the id "proj_" and the Unix milliseconds, and answers it.
boost::asio::awaitable<http::Response> post_chat_project(http::Request& request,
                                                         const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> get_chat_projects(http::Request& request,
                                                         const ConversationToolsDeps& deps);
// GET /api/projects: the same list under "projects".
boost::asio::awaitable<http::Response> get_api_chat_projects(http::Request& request,
                                                             const ConversationToolsDeps& deps);
// Files `conversation_id` in the project `project_id` and takes it out of every other project
// (a conversation sits in one project at most), keeping the order of the rest. False, with the
// list unchanged, when no project has that id.
bool move_conversation_to_project(std::vector<Project>& projects, std::string_view project_id,
                                  int64_t conversation_id);

// PATCH /chat/projects/{id}: renames the project ("name", trimmed, when not blank) and, with a
// positive integer "conversation_id" naming a conversation of the account, moves that
// conversation into it; answers the project's id and name, and after a move its conversation ids.
boost::asio::awaitable<http::Response> patch_chat_project(http::Request& request,
                                                          const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> delete_chat_project(http::Request& request,
                                                           const ConversationToolsDeps& deps);

}  // namespace sivo::api::conversation_tools
