// The socket chat turn's relay to the operator (session_operator_stage.cpp): the turn routed to
// operator work hands the message to the operator's run and relays the run on the socket. It
// takes only what it reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/turn_answer.h"
#include "chat/turn/turn_event_send.h"
#include "chat/turn/turn_routing.h"

namespace sivo::chat::socket_turn {

// What the relay reads: the session, the admitted turn, the frame, the message, its route and
// whether it sets a standing mandate, the routing's settings, and the sender.
struct SessionOperatorRelay {
  ChatSocketSession& session;
  ChatTurnStart& start;
  const WsIn& frame;
  const std::string& user_text;
  const TurnRouteRecord& route;
  bool continuous_mandate = false;
  const TurnRoutingServices& routing;
  const SessionTurnServices& svc;
  const TurnEventSend& send;
};

// The turn's route status, the operator's run on the socket, then the turn's end with the run's
// closing words (which the run's closing has stored already); `answer` records them.
boost::asio::awaitable<void> relay_to_operator(const SessionOperatorRelay& relay, TurnAnswer& answer);

}  // namespace sivo::chat::socket_turn
