// The chat route family: conversations, their messages and the conversation search.
#pragma once

#include "server/router.h"

namespace sivo::api::chat {

void register_routes(server::Router& router);

}  // namespace sivo::api::chat
