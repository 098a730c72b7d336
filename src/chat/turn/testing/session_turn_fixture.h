// Test helper of the socket turn's tests: the session as their socket, and the turn's services
// as they run them against a scripted chat lane.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "chat/turn/chat_event_sink.h"
#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_turn_services.h"
#include "core/request_context.h"
#include "lanes/context_window.h"
#include "server/app_state.h"

namespace sivo::chat::testing {

// The session's events go to `sink`, its node is `state`, its account `ctx`; a short system prompt.
inline void open_test_session(ChatSocketSession& session, ChatEventSink& sink, server::AppState& state,
                              const RequestContext& ctx = {}) {
  session.sink = &sink;
  session.app = &state;
  session.ctx = ctx;
  session.system_prompt = "You are a test assistant.";
}

// The node's own services with the chat lane at `lane_port`: no lane supervisor is asked, no
// Ollama server is looked up, and the desktop-route read (one more request to the scripted lane)
// is off; the model is "tiny.gguf" with an 8192-token window and one chat slot.
inline SessionTurnServices scripted_session_services(server::AppState& state, uint16_t lane_port) {
  SessionTurnServices s = default_session_turn_services(state);
  s.admission.ensure_chat_lane_running = {};
  s.prefetch_desktop_route = {};
  s.lane.main_lane_port = lane_port;
  s.lane.loaded_ollama_port = {};
  s.active_model = []() -> boost::asio::awaitable<std::string> { co_return std::string("tiny.gguf"); };
  s.resolve_window = [](std::string, uint32_t) -> boost::asio::awaitable<lanes::ContextWindowResolution> {
    lanes::ContextWindowResolution r;
    r.context_window = r.desired_context_window = r.theoretical_context_window = 8192;
    co_return r;
  };
  s.chat_slots = [](bool) { return 1u; };
  return s;
}

}  // namespace sivo::chat::testing
