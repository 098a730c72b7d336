// The lexical rules of the knowledge base: terms, page-file stems, key sentences, entities and
// concepts, and the tag stripping of fetched pages. Pure functions of their text; no model runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::api::knowledge {

// Runs of ASCII letters and digits of at least 2 characters, lower-cased, in order, repeats kept.
std::vector<std::string> tokenize_terms(std::string_view text);

// ASCII letters lower-cased and kept with digits, every run of anything else one dash, dashes
// trimmed at both ends.
std::string slugify_with_dashes(std::string_view title);
// The stem of a page's file name: the slug, "untitled" when it is empty.
std::string wiki_page_stem(std::string_view title);

// Pieces of the text between ".", "!", "?" and line feeds, white space collapsed, longer than 20
// bytes, at most `limit`; when none qualifies, the first 240 characters of the trimmed text.
std::vector<std::string> split_key_sentences(std::string_view text, size_t limit);

// Runs of 2 to 4 capitalised words (at most 12 distinct) in title + ". " + text.
std::vector<std::string> extract_entities(std::string_view page_title, std::string_view text);
// The 10 most frequent terms of 4 bytes or more that are not stop words, capitalised.
std::vector<std::string> extract_concepts(std::string_view page_title, std::string_view text);

// The page's text outside tags ("<" opens one, ">" closes one and adds a blank), white space
// collapsed.
std::string strip_html_tags(std::string_view html);

// The number of `terms` found as substrings of `haystack` (each repeat counts).
size_t count_terms_found(const std::vector<std::string>& terms, std::string_view haystack);

}  // namespace sivo::api::knowledge
