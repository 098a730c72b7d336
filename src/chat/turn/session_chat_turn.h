// run_session_chat_turn: one chat turn of a WebSocket session, from the chat path's first checks
// to the saved reply, run by ChatTurnRun (chat_turn_run.h) with the socket's adapter: admission
// (the message saved once per client message id, the conversation, the KV slot switch and the
// context rebuild), the answer streamed from the local lane as events, the finishing steps and
// one "done", the usage event and the saved rows. The adapter's stages sit in files of their own
// (session_turn_state.h lists them).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/turn/chat_socket_session.h"

namespace sivo::chat {

// Runs the turn of a non-control frame to its end; every event goes out through the session. The
// frame loop calls it with a fresh `session.turn_cancel`. Never throws.
boost::asio::awaitable<void> run_session_chat_turn(ChatSocketSession& session, WsIn frame);

struct SessionTurnServices;
// The same with the services given (tests replace the model servers and clocks).
boost::asio::awaitable<void> run_session_chat_turn(ChatSocketSession& session, WsIn frame,
                                                   const SessionTurnServices& services);

}  // namespace sivo::chat
