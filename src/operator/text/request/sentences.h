// A request read as sentences and keywords: where its sentences end, which of them only
// state a condition or a refusal, and the words it is about.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// Pieces between line breaks, full stops and semicolons, empty ones kept.
std::vector<std::string_view> split_sentences(std::string_view text);

bool is_conditional_or_negated_sentence(std::string_view sentence);

// Words of letters, digits, '-', '.', '/' and '_', lower-cased, three bytes or more, not stop words.
std::vector<std::string> keywords_of(std::string_view text, const std::vector<std::string>& stop_words);

}  // namespace sivo::operator_
