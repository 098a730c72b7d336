// A conversation's compaction record across node restarts: the node holds the record of each
// conversation its turns fitted (the context checkpoint map) and stores it beside the conversation,
// so the first turn after a restart replays the same cuts and keeps the same prefix.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "chat/state/context_checkpoints.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The record this node holds for the conversation, else the stored one (read on a blocking
// worker); empty when neither exists or the stored one cannot be read.
boost::asio::awaitable<ContextCheckpoint> load_conversation_compaction(server::AppState& state,
                                                                       int64_t conversation_id);

// Holds the record for the next turn and, when it has anything to replay, stores it.
boost::asio::awaitable<void> save_conversation_compaction(server::AppState& state, int64_t conversation_id,
                                                          ContextCheckpoint record);

}  // namespace sivo::chat
