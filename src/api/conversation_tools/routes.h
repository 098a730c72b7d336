// The conversation tools route family: fork and export, usage, transcripts, ratings, chat
// projects, the chat commands and the test e-mail, and the context plan.
#pragma once

#include "api/conversation_tools/conversation_tools_deps.h"
#include "server/route_table.h"

namespace sivo::api::conversation_tools {

server::RouteTable routes(ConversationToolsDeps deps);

}  // namespace sivo::api::conversation_tools
