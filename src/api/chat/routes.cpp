#include "api/chat/routes.h"

#include <algorithm>
#include <iterator>

#include "api/chat/chat_route_services.h"
#include "api/chat/chat_socket_route.h"
#include "api/chat/chat_stream_route.h"
#include "api/chat/completions_route.h"
#include "api/chat/conversation_routes.h"
#include "api/chat/message_routes.h"
#include "api/chat/plain_chat_routes.h"
#include "api/chat/search_routes.h"
#include "chat/session/chat_session_services.h"

namespace sivo::api::chat {

// The conversation, message and search rows run their SQLite statements on the blocking pool; the
// streamed chat turns stay on the io threads.
server::RouteTable routes() {
  const auto also = [](std::string path) { return std::vector<std::string>{"/chat" + path}; };
  server::RouteTable table = {
      {.method = "GET",
       .path = "/api/conversations",
       .aliases = also("/conversations"),
       .handler = list_conversations,
       .runs = server::RouteRuns::blocking},
      {.method = "POST",
       .path = "/api/conversations",
       .aliases = also("/conversations"),
       .handler = create_conversation,
       .runs = server::RouteRuns::blocking},
      {.method = "GET",
       .path = "/api/conversations/{id}",
       .handler = get_conversation,
       .runs = server::RouteRuns::blocking},
      {.method = "PUT",
       .path = "/api/conversations/{id}",
       .aliases = also("/conversations/{id}"),
       .handler = rename_conversation,
       .runs = server::RouteRuns::blocking},
      {.method = "PATCH",
       .path = "/api/conversations/{id}",
       .aliases = also("/conversations/{id}"),
       .handler = rename_conversation,
       .runs = server::RouteRuns::blocking},
      {.method = "DELETE",
       .path = "/api/conversations/{id}",
       .aliases = also("/conversations/{id}"),
       .handler = delete_conversation,
       .runs = server::RouteRuns::blocking},
      {.method = "GET",
       .path = "/api/conversations/{id}/messages",
       .aliases = also("/conversations/{id}/messages"),
       .handler = list_messages,
       .runs = server::RouteRuns::blocking},
      {.method = "POST",
       .path = "/api/conversations/{id}/messages",
       .aliases = also("/conversations/{id}/messages"),
       .handler = append_message,
       .runs = server::RouteRuns::blocking},
      {.method = "GET",
       .path = "/api/conversations/search",
       .aliases = {"/chat/conversations/search", "/api/session_search", "/chat/search"},
       .handler = search_conversations,
       .runs = server::RouteRuns::blocking},
      {.method = "POST", .path = "/api/chat/stream", .handler = chat_stream},
  };
  std::ranges::move(chat_socket_routes(sivo::chat::default_chat_session_services()),
                    std::back_inserter(table));
  const std::shared_ptr<const ChatRouteServices> services = default_chat_route_services();
  std::ranges::move(plain_chat_routes(services), std::back_inserter(table));
  std::ranges::move(completions_routes(services), std::back_inserter(table));
  return table;
}

}  // namespace sivo::api::chat
