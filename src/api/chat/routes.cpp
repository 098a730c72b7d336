#include "api/chat/routes.h"

#include "api/chat/chat_route_services.h"
#include "api/chat/chat_socket_route.h"
#include "api/chat/chat_stream_route.h"
#include "api/chat/completions_route.h"
#include "api/chat/conversation_routes.h"
#include "api/chat/message_routes.h"
#include "api/chat/plain_chat_routes.h"
#include "api/chat/search_routes.h"

namespace sivo::api::chat {

void register_routes(server::Router& router) {
  using server::MethodRouter;
  for (const char* prefix : {"/api", "/chat"}) {
    const std::string base = std::string(prefix) + "/conversations";
    router.add(base, MethodRouter().get(list_conversations).post(create_conversation));
    MethodRouter one;
    if (std::string_view(prefix) == "/api") one.get(get_conversation);
    one.put(rename_conversation).patch(rename_conversation).del(delete_conversation);
    router.add(base + "/{id}", std::move(one));
    router.add(base + "/{id}/messages", MethodRouter().get(list_messages).post(append_message));
    router.add(base + "/search", MethodRouter().get(search_conversations));
  }
  router.add("/api/session_search", MethodRouter().get(search_conversations));
  router.add("/chat/search", MethodRouter().get(search_conversations));
  router.add("/api/chat/stream", MethodRouter().post(chat_stream));
  register_chat_socket_routes(router);
  const std::shared_ptr<const ChatRouteServices> services = default_chat_route_services();
  register_plain_chat_routes(router, services);
  register_completions_route(router, services);
}

}  // namespace sivo::api::chat
