// The usage routes (one conversation's sums, the overview of a time range) and the transcript
// routes (list, read, delete), each over the caller's own conversations.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/conversation_tools/conversation_tools_deps.h"
#include "http/message.h"

namespace sivo::api::conversation_tools {

boost::asio::awaitable<http::Response> get_conversation_usage(http::Request& request,
                                                              const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> get_usage_overview(http::Request& request,
                                                          const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> get_transcripts(http::Request& request,
                                                       const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> get_transcript(http::Request& request,
                                                      const ConversationToolsDeps& deps);
boost::asio::awaitable<http::Response> delete_transcript(http::Request& request,
                                                         const ConversationToolsDeps& deps);

}  // namespace sivo::api::conversation_tools
