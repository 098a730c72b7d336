// SessionTurnView: what a stage of the socket chat turn that answers the whole turn by itself (a
// picture, a video, the operator's run) reads of the turn, and the sender it answers through.
#pragma once

#include <string>

#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/turn_event_send.h"
#include "chat/turn/turn_routing.h"

namespace sivo::chat::socket_turn {

struct SessionTurnView {
  ChatSocketSession& session;
  ChatTurnStart& start;  // the admitted turn
  const WsIn& frame;
  const std::string& user_text;  // the message as the turn reads it
  const TurnRouteRecord& route;
  const SessionTurnServices& svc;
  const TurnEventSend& send;
};

}  // namespace sivo::chat::socket_turn
