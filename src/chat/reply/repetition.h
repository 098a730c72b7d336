// Runaway repetition in a model answer: detecting a loop at the end of the answer so far, and
// cutting the repeated run off a finished one. Lengths count characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

// True when the answer so far ends in a loop.
bool ends_in_loop(std::string_view text);
// The last 200 characters of a text of 600 or more, when they occur at least 3 times.
std::optional<std::string> repeated_tail(std::string_view text);
// The text with its repeated run removed (unchanged when it has none).
std::string cut_repetition(std::string_view text);

}  // namespace sivo::chat
