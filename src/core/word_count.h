// Words of a text the way a reader counts them: runs between white space, where each character of
// a script written without spaces between words (CJK ideographs and radicals, kana, Thai, Lao,
// Tibetan, Myanmar, Khmer) is a word of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace sivo::text {

size_t count_words(std::string_view text);

}  // namespace sivo::text
