// Reading a request as words: the code points of its text, words split at white space and at the
// scripts written without spaces, the request behind the "## Operator request" heading, pasted
// tracebacks removed, word punctuation, known file extensions, bare file names, list connectors,
// numbered file names and the file-like tokens of a text. Pure functions of their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_ {

// The code point starting at byte `i` and its byte length (a stray byte reads as itself, length 1).
std::pair<char32_t, size_t> decode_code_point(std::string_view s, size_t i);
bool is_unicode_space(char32_t c);
// The quote characters: " ' ` and the typographic, angle, corner and full-width quotes.
bool is_quote_character(char32_t c);
// Thai, Lao, Tibetan, Myanmar, Khmer, CJK and kana: characters that end a word like a space does.
bool is_no_space_script(char32_t c);

// The pieces of a text between white space and the characters of the scripts written without
// spaces, which are dropped; empty pieces skipped.
std::vector<std::string> split_words(std::string_view text);
// split_words, each piece split again at the full-width marks (、。，；：！？・).
std::vector<std::string> split_request_words(std::string_view text);

// The part after the first "## Operator request", trimmed; the whole text unchanged without it.
std::string strip_operator_request_heading(std::string_view text);
// What the task of one file's run in a build made file by file begins with: it keeps the run out of
// the project routes and the scoping of large builds.
inline constexpr std::string_view kSingleFileMarker = "[sivo-single-file]";

// Where the node's note of the files a build made before this run's file begins: the run's task
// carries it for the model, and it is not part of what the person asked.
inline constexpr std::string_view kMadeFilesBlock = "\n\n[Files made before this one]";

// What the person wrote: after the heading, cut before "\n\n[Recent chat context]",
// "\n\n[Recent path hints]" and the made files' note, trimmed.
std::string extract_core_request(std::string_view text);

// The text without the lines of a pasted Python traceback, joined with "\n".
std::string strip_traceback_lines(std::string_view text);
// The word without quotes and , ; : ? ! ( ) [ ] and the full-width marks at its ends.
std::string trim_word_punctuation(std::string_view word);
bool is_known_file_extension(std::string_view extension);
// The word, trimmed, when it reads as a bare relative file name with a known extension whose stem
// holds an ASCII letter; none otherwise.
std::optional<std::string> bare_file_name_of_word(std::string_view word);
bool neighbour_is_file_name(const std::vector<std::string>& words, int64_t index);
// "and", "plus", "&" or nothing but , . : ; (any case).
bool is_list_connector_word(const std::vector<std::string>& words, int64_t index);

struct NumberedFileName {
  std::string dir;
  std::string prefix;
  uint32_t number = 0;
  std::string ext;
  bool operator==(const NumberedFileName&) const = default;
};
// "out/img12.png" is {out, img, 12, png}; none when the stem does not end in a number.
std::optional<NumberedFileName> parse_numbered_file_name(std::string_view path);

// The file-like tokens of a text in order of first appearance, without repeats.
std::vector<std::string> file_tokens_of_text(std::string_view text);

}  // namespace sivo::operator_
