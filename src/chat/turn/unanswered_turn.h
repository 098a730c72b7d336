// The turn that ends with nothing to show, told the same way by every chat transport: the coded
// explanation of the turn's failure note, or, when nothing was noted, that no lane on this device
// took the request, named for the local fallback model.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/reply/failure_explanation.h"
#include "chat/turn/turn_event_send.h"

namespace sivo::chat {

// The fallback model's name, asked only when the failure note holds nothing; absent: no name.
using FallbackModelName = std::function<boost::asio::awaitable<std::string>()>;
// What to say when the device has no chat model at all and the turn's model (`tried`, empty when
// none is known) was no one's choice (why and what to do), else none; absent: never asked.
using MissingModelNote = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string tried)>;

// The failure's error event sent, and logged under the transport's tag ("[Chat]", "[LocalStream]").
// When nothing answered and the device has no chat model, the event says that, not which model's
// port was silent: the person never chose the fallback model it would name.
boost::asio::awaitable<void> tell_unanswered_turn(const FailureNote& failure, const FallbackModelName& fallback_model,
                                                  const TurnEventSend& send, std::string_view log_tag,
                                                  const MissingModelNote& missing_model = {});

}  // namespace sivo::chat
