// The message routes of one conversation: keyset pages (newest, before or after a message id,
// with an optional paging receipt) and appending one message outside a chat turn. A conversation
// of another account answers as one that does not exist.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/chat/chat_deps.h"
#include "http/message.h"
#include "server/router.h"

namespace sivo::api::chat {

boost::asio::awaitable<http::Response> list_messages(http::Request& request, const ChatDeps& deps);
boost::asio::awaitable<http::Response> append_message(http::Request& request, const ChatDeps& deps);

}  // namespace sivo::api::chat
