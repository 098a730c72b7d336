// The socket chat turn's media stages: a picture (session_image_stage.cpp), a clip or a music
// video (session_video_stage.cpp), each answered with one "done" that is stored as the reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/turn/session_turn_view.h"

namespace sivo::chat::socket_turn {

// A turn routed to the media lane: a picture is tried first, then a revision of the music video
// an earlier reply named, then a new music video from an attached song, then a clip.
boost::asio::awaitable<void> answer_media_turn(const SessionTurnView& m);

// An image turn. `held_back` is a picture request carried in the pick of an offered model, drawn
// once that model is installed.
boost::asio::awaitable<void> answer_image_turn(const SessionTurnView& m,
                                               std::optional<std::string> held_back = std::nullopt);

// The person's answer to an offer of image models; false when the message is not such an answer.
boost::asio::awaitable<bool> answer_image_offer_pick(const SessionTurnView& m);

// A media turn's one "done", then the exchange kept for the next turn and stored as the reply.
boost::asio::awaitable<void> send_media_done(const SessionTurnView& m, ChatTurnStart& start,
                                             const nlohmann::ordered_json& done);

}  // namespace sivo::chat::socket_turn
