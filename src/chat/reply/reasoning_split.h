// Reasoning written as plain prose at the start of an answer: recognising such lines and
// splitting them off the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

struct ReasoningSplit {
  std::string reasoning;
  std::string answer;
};

// Nothing when the answer does not open with a reasoning line.
std::optional<ReasoningSplit> split_reasoning_from_answer(std::string_view answer);
bool is_reasoning_line(std::string_view line);
// The line as compared with the phrase tables: list marks, emphasis and a leading filler word
// ("okay, ", "so ", ...) removed, ASCII lower-cased.
std::string clean_reasoning_line(std::string_view line);

}  // namespace sivo::chat
