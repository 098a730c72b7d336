// Forking a conversation (all of it under /chat, the first `fork_at` messages under /api) and
// exporting it (a Markdown or JSON download under /api, the plain export document under /chat).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/conversation_tools/conversation_tools_deps.h"
#include "http/message.h"

namespace sivo::api::conversation_tools {

// The Markdown file of an export: title, id, then each message with its role label and time.
std::string export_markdown(int64_t conversation_id, const std::string& title,
                            const nlohmann::json& messages);

boost::asio::awaitable<http::Response> post_chat_fork(http::Request& request,
                                                      const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> post_api_fork(http::Request& request,
                                                     const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> get_api_export(http::Request& request,
                                                      const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> get_chat_export(http::Request& request,
                                                       const ConversationToolsDeps& deps);

}  // namespace sivo::api::conversation_tools
