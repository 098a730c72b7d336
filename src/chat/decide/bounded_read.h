// A semantic read raced against a timer: whichever finishes first decides, and a read that loses
// is dropped (its lane request ends with it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "chat/decide/semantic_read.h"

namespace sivo::chat {

using SemanticReader = std::function<boost::asio::awaitable<SemanticReadOutcome>(SemanticReadRequest)>;

// The read's outcome, or nothing when `limit` passed first.
boost::asio::awaitable<std::optional<SemanticReadOutcome>> race_semantic_read(const SemanticReader& reader,
                                                                              SemanticReadRequest request,
                                                                              std::chrono::milliseconds limit);

// A read of 80 tokens without a schema on the chat lane, within `limit`.
boost::asio::awaitable<std::optional<SemanticReadOutcome>> bounded_semantic_read(const SemanticReader& reader,
                                                                                 nlohmann::json messages,
                                                                                 uint16_t chat_port,
                                                                                 std::chrono::milliseconds limit);

}  // namespace sivo::chat
