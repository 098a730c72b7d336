#include "api/chat/routes.h"

#include <algorithm>
#include <iterator>

#include "api/chat/chat_route_services.h"
#include "api/chat/chat_socket_route.h"
#include "api/chat/chat_stream_route.h"
#include "api/chat/completions_route.h"
#include "api/chat/conversation_routes.h"
#include "api/chat/message_routes.h"
#include "api/chat/operator_record_routes.h"
#include "api/chat/page_text_routes.h"
#include "api/chat/plain_chat_routes.h"
#include "api/chat/search_routes.h"
#include "api/chat/web_search_routes.h"
#include "api/common/route_deps.h"
#include "chat/session/chat_session_services.h"

namespace sivo::api::chat {

server::RouteTable routes(ChatDeps deps) {
  const auto shared = std::make_shared<const ChatDeps>(std::move(deps));
  const auto with = [&shared](common::DepsHandler<ChatDeps> handler) {
    return common::with_deps(shared, handler);
  };
  const auto also = [](std::string path) { return std::vector<std::string>{"/chat" + path}; };
  server::RouteTable table = {
      {.method = "GET",
       .path = "/api/conversations",
       .aliases = also("/conversations"),
       .handler = with(list_conversations)},
      {.method = "POST",
       .path = "/api/conversations",
       .aliases = also("/conversations"),
       .handler = with(create_conversation)},
      {.method = "GET",
       .path = "/api/conversations/search",
       .aliases = {"/chat/conversations/search", "/api/session_search", "/chat/search"},
       .handler = with(search_conversations)},
      {.method = "GET", .path = "/api/conversations/{id}", .handler = with(get_conversation)},
      {.method = "DELETE",
       .path = "/api/conversations/{id}",
       .aliases = also("/conversations/{id}"),
       .handler = with(delete_conversation)},
      {.method = "PUT",
       .path = "/api/conversations/{id}",
       .aliases = also("/conversations/{id}"),
       .handler = with(rename_conversation)},
      {.method = "PATCH",
       .path = "/api/conversations/{id}",
       .aliases = also("/conversations/{id}"),
       .handler = with(rename_conversation)},
      {.method = "GET",
       .path = "/api/conversations/{id}/messages",
       .aliases = also("/conversations/{id}/messages"),
       .handler = with(list_messages)},
      {.method = "POST",
       .path = "/api/conversations/{id}/messages",
       .aliases = also("/conversations/{id}/messages"),
       .handler = with(append_message)},
      {.method = "GET",
       .path = "/api/conversations/{id}/operator-sessions",
       .aliases = also("/conversations/{id}/operator-sessions"),
       .handler = with(list_conversation_operator_sessions)},
      {.method = "GET",
       .path = "/api/conversations/{id}/operator-history",
       .aliases = also("/conversations/{id}/operator-history"),
       .handler = with(list_conversation_operator_history)},
  };
  // The conversation, message and search rows run their SQLite statements on the blocking pool;
  // the chat turns below stay on the io threads.
  for (auto& row : table) row.runs = server::RouteRuns::blocking;
  table.push_back({.method = "POST", .path = "/api/chat/stream", .handler = chat_stream});
  auto session_services =
      std::make_shared<sivo::chat::ChatSessionServices>(*sivo::chat::default_chat_session_services());
  session_services->install_model_pack = shared->install_model_pack;
  session_services->install_image_model = shared->install_image_model;
  std::ranges::move(chat_socket_routes(std::move(session_services)), std::back_inserter(table));
  const std::shared_ptr<const ChatRouteServices> services = default_chat_route_services();
  std::ranges::move(plain_chat_routes(services), std::back_inserter(table));
  std::ranges::move(completions_routes(services), std::back_inserter(table));
  std::ranges::move(page_text_routes(), std::back_inserter(table));
  std::ranges::move(web_search_routes(), std::back_inserter(table));
  return table;
}

}  // namespace sivo::api::chat
