// The chat route family: conversations, their messages and the conversation search, the chat
// stream and socket, the plain chat routes and the OpenAI-compatible completions.
#pragma once

#include "api/chat/chat_deps.h"
#include "server/route_table.h"

namespace sivo::api::chat {

server::RouteTable routes(ChatDeps deps);

}  // namespace sivo::api::chat
