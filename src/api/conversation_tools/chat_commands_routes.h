// GET /chat/commands (the fixed list of chat shortcuts the input box shows as help) and
// POST /chat/test-email (one test mail to the configured address, the outcome in a sentence).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/conversation_tools/conversation_tools_deps.h"
#include "http/message.h"

namespace sivo::api::conversation_tools {

// The nine {command, description} entries, in their order.
nlohmann::json chat_command_list();

// The test mail's destination: the value of the first of "email_to", "email", "smtp_user" that
// the settings hold (the first present key decides), trimmed; empty when it is not a text.
std::string test_email_destination(const nlohmann::json& settings);

boost::asio::awaitable<http::Response> get_chat_commands(http::Request& request,
                                                         const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> post_test_email(http::Request& request,
                                                       const ConversationToolsDeps& deps);

}  // namespace sivo::api::conversation_tools
