// Removal of think blocks and chat-template control tokens from a complete text.
#pragma once

#include <string>
#include <string_view>

namespace sivo::chat {

// The text outside "<think>" ... "</think>" pairs; an unclosed "<think>" drops the rest; a text
// with a closing tag and no opening one keeps only what follows the last closing tag.
std::string strip_think_blocks(std::string_view text);
// The text without "<|name|>" tokens (and the spans they open and close), with runs of blank
// lines shortened to one and trimmed.
std::string strip_special_tokens(std::string_view text);

}  // namespace sivo::chat
