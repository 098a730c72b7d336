// The cards of a finished socket answer, the first finishing step: the clock card the turn computed
// (kept only when the answer states its time), the weather card of the turn's reading, and for a
// long answer without either a card composed by a small side call of the chat lane (in its
// reserved decision slot when the slot plan keeps one, else on a sibling lane), streamed so that
// the client sees "card_live" previews while it grows. Each added card goes out as a "delta".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "chat/decide/decision_call.h"
#include "chat/local/local_fetch.h"
#include "chat/turn/local_lane_stream.h"
#include "chat/turn/turn_answer.h"
#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

inline constexpr std::chrono::seconds kCardCallLimit{30};
inline constexpr std::chrono::milliseconds kCardPreviewEvery{80};

// Composes a card for an answer on the chat lane port given: the card block, or none.
using AnswerCardWriter = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::string question, std::string answer, uint16_t chat_port, TurnEventSend send)>;

// The cards the turn's web step prepared before the answer.
struct PreparedCards {
  std::optional<std::string> clock_card;  // "\n```sivo-widget\n{...}\n```"
  std::optional<std::string> clock_time;  // the "%H:%M" the clock card shows
  std::optional<std::string> weather_card;
};

// One streamed card call on `port` (in `slot` when given), sending a "card_live" preview whenever
// the growing card reads differently: the model's whole text, or the failure sentence.
boost::asio::awaitable<Result<std::string>> stream_answer_card(const LocalReach& reach, nlohmann::json messages,
                                                               uint16_t port, std::optional<int32_t> slot,
                                                               TurnEventSend send);

// The card call with its lane choice, read as a card: the card block, or none (after a
// "card_live" withdrawal when the model's card is unreadable or not worth showing).
boost::asio::awaitable<std::optional<std::string>> compose_answer_card(const DecisionLanes& lanes,
                                                                       std::string question, std::string answer,
                                                                       uint16_t chat_port, TurnEventSend send);

// The server-sent-events turn's card: one non-streamed call (schema name "answer_card", 20 s) on
// the chat lane in `slot`; the card block, or none on any failure.
inline constexpr std::chrono::seconds kSseCardCallLimit{20};
boost::asio::awaitable<std::optional<std::string>> request_answer_card(const LocalReach& reach, uint16_t port,
                                                                       std::optional<int32_t> slot,
                                                                       std::string question, std::string answer);

// The node's writer: the decision values the turn's slot plan published, the node's lanes.
AnswerCardWriter node_answer_card_writer(server::AppState& state);

// Adds the prepared cards, then (for an answer a model wrote that holds no card yet) a composed
// one, to `answer.text`, sending each as a "delta".
boost::asio::awaitable<void> add_answer_cards(const std::string& question, const PreparedCards& prepared,
                                              const AnswerCardWriter& writer, uint16_t chat_port,
                                              const TurnEventSend& send, TurnAnswer& answer);

}  // namespace sivo::chat
