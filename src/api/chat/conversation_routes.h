// The conversation routes: the list (keyset pages, optional paging receipt) and creation, and the
// read, rename and delete of one conversation. Every route works for the request's account; a
// conversation of another account answers exactly as one that does not exist.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/chat/chat_deps.h"
#include "http/message.h"
#include "server/router.h"

namespace sivo::api::chat {

boost::asio::awaitable<http::Response> list_conversations(http::Request& request, const ChatDeps& deps);
boost::asio::awaitable<http::Response> create_conversation(http::Request& request, const ChatDeps& deps);
boost::asio::awaitable<http::Response> get_conversation(http::Request& request, const ChatDeps& deps);
boost::asio::awaitable<http::Response> rename_conversation(http::Request& request, const ChatDeps& deps);
boost::asio::awaitable<http::Response> delete_conversation(http::Request& request, const ChatDeps& deps);

}  // namespace sivo::api::chat
