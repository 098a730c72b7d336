// The conversation search route: the request's account's messages through the full-text index,
// falling back to a plain substring match, answered as an array of hits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/chat/chat_deps.h"
#include "http/message.h"
#include "server/router.h"

namespace sivo::api::chat {

boost::asio::awaitable<http::Response> search_conversations(http::Request& request, const ChatDeps& deps);

}  // namespace sivo::api::chat
