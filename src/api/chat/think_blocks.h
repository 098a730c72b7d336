// Removing a model's <think>...</think> reasoning blocks from an answer before it is shaped.
#pragma once

#include <string>
#include <string_view>

namespace sivo::api::chat {

// Without "<think>" but with "</think>": the text after the last "</think>", leading white space
// removed. Otherwise the text outside "<think>"..."</think>" pairs, in order; an unclosed
// "<think>" drops everything after it.
std::string strip_think_blocks(std::string_view text);

}  // namespace sivo::api::chat
