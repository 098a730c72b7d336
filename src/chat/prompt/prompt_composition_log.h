// The log lines that describe a composed chat system prompt: its head ("[Chat] prefix"), what it
// holds ("[ChatCompose]": the tools block, the mid-answer search syntax, the web capability), and
// the listing of its named pieces with their sizes ("[PromptPieces]"), which a node prints once.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "chat/prompt/chat_prompt_pieces.h"

namespace sivo::chat {

// The nine named pieces in their order: identity, preamble, guardian, session, reminder_rule,
// stable, capability, tool_loop (the mid-answer search text when the loop is on) and block.
std::vector<std::pair<std::string, std::string>> named_prompt_pieces(const ChatPromptPieces& pieces,
                                                                     bool tool_loop);

// "[Chat] prefix ..." and "[ChatCompose] ..." for the composed prompt.
std::vector<std::string> prompt_composition_lines(const ChatPromptPieces& pieces, bool tool_loop);

// "[PromptPieces]" then " {name}={chars}c/~{tokens}t" per piece that is not blank (estimated).
std::string prompt_pieces_line(const ChatPromptPieces& pieces, bool tool_loop);

}  // namespace sivo::chat
