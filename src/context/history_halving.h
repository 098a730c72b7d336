// The messages of a request as chunks for the context planner. (The retry's halving of a history
// is one of the message-list shrinker's stages, declared with it.)
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/cascade_compress.h"
#include "context/context_ledger.h"

namespace sivo::context {

// The message's "role" when it is a string, else "".
std::string message_role_text(const nlohmann::json& message);

// Makes the planner's chunk for one message from its role, its id "message:<index>:<role>" and
// its text: the section kind the role and text call for, with a system message's chunk adjusted
// by its text. The context planner supplies it.
using ContextChunkMaker =
    std::function<ContextSection(std::string_view role, std::string id, std::string text)>;

// One chunk per message with text, numbered from `first_index` (messages without text still count).
std::vector<ContextSection> message_context_chunks(const MessageList& messages, size_t first_index,
                                                   const ContextChunkMaker& new_context_chunk);

}  // namespace sivo::context
