// The chat's hand-off of a turn that is operator work: the message becomes an operator run of the
// conversation (the command word cut off), claiming the live operator record, and the run's
// events are relayed into the same socket as they are stored, up to its closing result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The task of a message: without a leading "/op " or "/operator ".
std::string operator_task_of(std::string_view message);

using OperatorEventSend = std::function<boost::asio::awaitable<bool>(const nlohmann::ordered_json&)>;

// Runs the message as the account's operator run in the conversation; a run already holding the
// live record is answered with the "busy" op_error. The closing summary the person reads (the
// busy text when the run could not start).
boost::asio::awaitable<std::string> hand_turn_to_operator(server::AppState& state, int64_t account_id,
                                                          int64_t conversation_id, std::string_view message,
                                                          OperatorEventSend send);

}  // namespace sivo::chat
