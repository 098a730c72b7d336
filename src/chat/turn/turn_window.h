// The window stage of a chat turn: the context window of the model that answers, for a prompt of
// this estimate, resolved from the chat context settings, the configured providers and the chat
// lane's probes (the node's lane slot records). Both transports ask it the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/request_context.h"
#include "lanes/context_window.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// Blocking: reads the settings and providers of `ctx`'s account.
lanes::ContextWindowResolution resolve_turn_window(server::AppState& state, const std::string& model,
                                                   uint32_t prompt_tokens, uint16_t port,
                                                   const RequestContext& ctx);

// The same, run off the io threads.
boost::asio::awaitable<lanes::ContextWindowResolution> await_turn_window(server::AppState& state,
                                                                         std::string model,
                                                                         uint32_t prompt_tokens,
                                                                         uint16_t port, RequestContext ctx);

}  // namespace sivo::chat
