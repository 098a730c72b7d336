// The socket chat turn's relay to the operator (session_operator_stage.cpp): the turn routed to
// operator work hands the message to the operator's run and relays the run on the socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "chat/turn/session_turn_view.h"
#include "chat/turn/turn_answer.h"
#include "chat/turn/turn_routing.h"

namespace sivo::chat::socket_turn {

// The turn's route status, the operator's run on the socket, then the turn's end with the run's
// closing words (which the run's closing has stored already); `answer` records them. A message that
// sets a standing mandate (`continuous_mandate`) keeps the operator working after this run; the
// routing's settings hold the mandate's record.
boost::asio::awaitable<void> relay_to_operator(const SessionTurnView& r, bool continuous_mandate,
                                               const TurnRoutingServices& routing, TurnAnswer& answer);

}  // namespace sivo::chat::socket_turn
