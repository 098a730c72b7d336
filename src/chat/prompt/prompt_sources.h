// The production sources of the chat system prompt's outside texts: the security contract, the
// pinned local-policy identity of the assistant (read from the data folder), and the phrases on
// what answers this conversation (from the owner's stored model settings). Both chat transports
// build their prompt with these.
#pragma once

#include <filesystem>
#include <optional>

#include "chat/prompt/chat_system_prompt.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat {

// The node's data folder (the database's folder); nothing without a database.
std::optional<std::filesystem::path> node_data_folder(const server::AppState& state);

// The seams filled from the node's own sources.
ChatPromptSeams production_chat_prompt_seams(server::AppState& state);

}  // namespace sivo::chat
