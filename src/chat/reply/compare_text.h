// Text forms for comparing a model's answer with what was said before: the unspaced scripts
// (written without spaces between words), the lower-cased word forms, the overlap similarity of
// two texts, phrase search on word boundaries, and the answers that claim to have no memory.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

// Unicode letters and digits; Unicode letters.
bool is_alphanumeric_char(char32_t c);
bool is_alphabetic_char(char32_t c);

// Thai, Lao, Tibetan, Myanmar, Khmer, CJK ideographs, radicals and kana.
bool is_unspaced_script(char32_t c);
bool has_unspaced_script(std::string_view text);
// Whitespace-separated words; each character of a script written without spaces is a word.
size_t count_words(std::string_view text);

// Unicode lower case; every character that is neither alphanumeric nor white space becomes a
// space; the words joined by single spaces.
std::string normalize_for_compare(std::string_view text);
// Only the alphanumeric and white-space characters kept, the words joined by single spaces,
// ASCII lower-cased.
std::string strip_to_words(std::string_view text);
// The units two texts are compared by, in the order of the normalised text (repeats kept): its
// words of 3+ characters, and for each run of unspaced-script characters every pair of
// neighbours (a run of one character gives that character).
std::vector<std::string> comparison_units(std::string_view text);
// 0.0 to 1.0: the distinct shared units over the smaller set of distinct units (0 when either
// text has none).
double text_overlap_similarity(std::string_view a, std::string_view b);

// True when `phrase` occurs in `text` where neither of its ends runs on into a letter or digit of
// the text (an end of the phrase that is itself not a letter or digit may touch anything). Both
// are compared as given (callers pass lower forms).
bool contains_phrase(std::string_view text, std::string_view phrase);
bool contains_any_phrase(std::string_view text, std::span<const std::string_view> phrases);

// True when the answer claims, as its speaker ("I ..."), that it cannot get at what the node gives
// it: personal data or information, its memory, earlier conversations. Matched in any case, with a
// typographic apostrophe read as the plain one. The one denial check of every local chat road.
bool refuses_chat_context(std::string_view answer);

}  // namespace sivo::chat
