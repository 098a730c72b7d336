// The word text of a request: its words one blank apart, split at white space and at every
// character of the scripts written without spaces (Thai, Lao, Tibetan, Myanmar, Khmer, the CJK
// scripts, kana and the half-width forms), those characters dropped, and words holding a path
// separator left out. A keyword written against such a character ("move" in "move到") is a word.
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_ {

// True for a code point of a script written without spaces between words.
bool is_unspaced_script_char(char32_t cp);

// Each kept word followed by one blank.
std::string request_word_text(std::string_view text);

}  // namespace sivo::operator_
