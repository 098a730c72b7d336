// Test helper of the socket turn's tests: the session as their socket, and the turn's services
// as they run them against a scripted chat lane.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "chat/turn/chat_event_sink.h"
#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_chat_turn.h"
#include "chat/turn/session_turn_services.h"
#include "core/env.h"
#include "core/request_context.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/users.h"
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
// The fixtures' pre-think readers answer at once, and the turn waits for them before routing: a
// test here reads what a record known in time does to the turn (a record that comes after the
// answer has tests of its own through the binary).
inline const Env& scripted_session_env() {
  static const MapEnv env{{"SIVO_CHAT_PRETHINK_WAIT_MS", "60000"}};
  return env;
}

inline SessionTurnServices scripted_session_services(server::AppState& state, uint16_t lane_port) {
  SessionTurnServices s = default_session_turn_services(state);
  s.admission.env = &scripted_session_env();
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
  s.chat_slots = [] { return 1u; };
  return s;
}

// The owner's account and a new conversation, the one the tests' turns run in.
inline int64_t owner_conversation(server::AppState& state) {
  (void)db::get_or_create_user_id(*state.database, "owner").value();
  return db::insert_conversation_row(*state.database, nullptr, "t").value();
}

// Runs the socket turn of `frame` on `io` to its end (`io` may have run before).
inline void run_turn_to_end(boost::asio::io_context& io, ChatSocketSession& session, WsIn frame,
                            const SessionTurnServices& services) {
  auto done =
      boost::asio::co_spawn(io, run_session_chat_turn(session, std::move(frame), services), boost::asio::use_future);
  io.restart();
  io.run();
  done.get();
}

// The conversation's newest stored reply; "" when none is stored.
inline std::string newest_stored_reply(db::Database& database, int64_t conversation_id) {
  auto rows = db::recent_messages(database, conversation_id, -1);
  if (!rows) return "";
  for (auto it = rows->rbegin(); it != rows->rend(); ++it)
    if (it->value("role", "") == "assistant") return it->value("content", "");
  return "";
}

}  // namespace sivo::chat::testing
