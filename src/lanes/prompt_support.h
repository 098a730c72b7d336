// Small routines the chat system prompt builder and the turn planning use while they assemble
// the system prompt and fit the history. `next_page_name` is lazy: each call consumes entries from
// `pos` until one qualifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/token_estimate.h"

namespace sivo::lanes {

// Sum of the estimates of the messages whose role is not "system".
uint32_t non_system_message_tokens(std::string_view model, const context::MessageList& messages);
// Appends the trimmed section (after "\n\n" when the text is not empty); a blank one adds nothing.
void append_prompt_section(std::string& text, std::string_view section);
// The next "<name>.html" entry as a page name ("index" is "chat"; names with "demo" or "test" and
// the empty name are skipped).
std::optional<std::string> next_page_name(const std::vector<std::filesystem::path>& entries, size_t& pos);

}  // namespace sivo::lanes
