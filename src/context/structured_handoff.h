// The structured handoff: a list of messages turned, without a model call, into one text that
// keeps the state of the work (goals, the user's quoted rules, decisions, exact handles, what was
// tried, where things stand), sorted line by line with keyword rules plus what the background
// section filing has learned. Also the handle extractor and the one-message digest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "context/token_estimate.h"

namespace sivo::context {

class HandoffFiling;

// With `filing`, lines it has filed join their sections and the lines it has not start one
// background filing; without it every line is sorted by the keyword rules alone.
std::string compact_to_structured_handoff(const MessageList& messages, size_t max_chars,
                                          HandoffFiling* filing = nullptr);
// Paths, URLs, host:port, identifiers and hashes in the text: at most 24, distinct ignoring ASCII
// case, in order of appearance.
std::vector<std::string> extract_handles(std::string_view text);
// "[role]: " with the head of the text and its technical lines joined by " | ".
std::string distill_message(std::string_view role, std::string_view text);
bool is_keepable_line(std::string_view line);

}  // namespace sivo::context
