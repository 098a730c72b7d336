// The plain-language check of texts that small models write for the person (a run's one-line
// narration, the final report's headline): whether a text reads as broken (unfinished, stuttering,
// mixed scripts, word salad or made-up words). A deterministic heuristic on an English word list
// that ships inside the program, decompressed once on first use.
#pragma once

#include <string_view>

namespace sivo::operator_ {

// True when the text reads as broken and should not be shown.
bool looks_garbled(std::string_view text);
// True when the lower-case word, or its stem without a common suffix, is in the word list (always
// true when the list could not be read).
bool is_known_word(std::string_view word);
// How many words the shipped list holds (0 when it could not be read).
size_t english_word_count();

}  // namespace sivo::operator_
