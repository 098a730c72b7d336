// Names a request uses and the files that define them: the identifier written right before or
// after a phrase, the first source file declaring a class or a function, and the small character
// questions the contract readers share. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operator/contracts/quoting.h"

namespace sivo::operator_::contracts {

// One source file as the lookups read it: its path (or module stem) and its text.
struct SourceFile {
  std::string path;
  std::string text;
};

// ASCII letter, digit or "_".
bool is_identifier_char(char c);
// A non-empty run of identifier characters beginning with a letter or "_".
bool is_identifier(std::string_view s);

enum class IdentifierStart { letter_or_underscore, other, none };
// What the first character of `s` is as the start of an identifier; none for an empty text.
IdentifierStart identifier_start_kind(std::string_view s);
// True when every character of `s` is an identifier character (also for an empty text).
bool all_identifier_chars(std::string_view s);

// The path of the first file with a line that, after its indentation, reads "class", the name and
// then "(" or ":" (blanks allowed between them); none when no file has one.
std::optional<std::string> find_file_defining_class(const std::vector<SourceFile>& files, std::string_view name);
// The same for "def" or "async def", the name and "(".
std::optional<std::string> find_file_defining_function(const std::vector<SourceFile>& files,
                                                       std::string_view name);

// The identifier written (after blanks) right after the first case-blind occurrence of `phrase`.
std::optional<std::string> identifier_after_phrase(std::string_view text, std::string_view phrase);

// `s` as a Python double-quoted literal: backslash and double quote escaped, control characters
// written as escapes.
std::string python_double_quoted(std::string_view s);

// The names whose flag equals `flag`, each as a single-quoted literal, in list order.
std::vector<std::string> names_with_flag(const std::vector<std::pair<std::string, bool>>& names, bool flag);

}  // namespace sivo::operator_::contracts
