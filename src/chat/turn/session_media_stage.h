// The socket chat turn's media stages: a picture (session_image_stage.cpp), a clip or a music
// video (session_video_stage.cpp), each answered with one "done" that is stored as the reply. They
// take only what they read: the session, the admitted turn, the frame, the message and its route.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/turn/chat_socket_session.h"
#include "chat/turn/session_admission.h"
#include "chat/turn/session_turn_services.h"
#include "chat/turn/turn_event_send.h"
#include "chat/turn/turn_routing.h"

namespace sivo::chat::socket_turn {

namespace asio = boost::asio;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// What a media stage of the socket turn reads, and the sender it answers through.
struct SessionMediaTurn {
  ChatSocketSession& session;
  ChatTurnStart& start;
  const WsIn& frame;
  const std::string& user_text;
  const TurnRouteRecord& route;
  const SessionTurnServices& svc;
  const TurnEventSend& send;
};

// A turn routed to the media lane: a picture is tried first, then a revision of the music video
// an earlier reply named, then a new music video from an attached song, then a clip.
asio::awaitable<void> answer_media_turn(const SessionMediaTurn& m);

// An image turn. `held_back` is a picture request carried in the pick of an offered model, drawn
// once that model is installed.
asio::awaitable<void> answer_image_turn(const SessionMediaTurn& m,
                                        std::optional<std::string> held_back = std::nullopt);

// The person's answer to an offer of image models; false when the message is not such an answer.
asio::awaitable<bool> answer_image_offer_pick(const SessionMediaTurn& m);

// A media turn's one "done", then the exchange kept for the next turn and stored as the reply.
asio::awaitable<void> send_media_done(const SessionMediaTurn& m, ChatTurnStart& start, const ordered& done);

}  // namespace sivo::chat::socket_turn
