// A Python script asked to count the words of the file named by its first command-line argument
// and print the count: it is run on a sample file of its folder, and when it prints the count
// followed by the file's name (as the classic word-count tool does) its print line is rewritten to
// print only the count. The rewrite is kept only when the script still compiles and then prints a
// plain integer; otherwise the script is put back byte for byte. The model is never asked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "operator/contracts/contract_run.h"

namespace sivo::operator_::contracts {

inline constexpr std::string_view kWordCountVerifiedLine =
    "Verified word-count CLI task complete: the script prints a plain integer count.";

boost::asio::awaitable<void> check_word_count_cli(ContractRun& run);

// The request (lower-cased) asks for a word count printed by a script that takes the file as its
// first argument.
bool asks_word_count_cli(std::string_view lower_request);
// The first token of the request that ends ".py" (any case) and holds no "/" or "\".
std::optional<std::string> word_count_script_name(std::string_view request);
// One token, an integer text.
bool is_plain_integer_output(std::string_view output);
// The count first, no other integer token, and a later token that looks like a path ("/" or "\"
// in it, or ending ".txt", ".md" or ".log", once trimmed of quotes, brackets, ",", ":" and ";").
bool output_is_count_and_path(std::string_view output);
// The script with each print line of a count and a path (its argument text names "path", "file"
// or "argv") reduced to printing the count; none when no line changed.
std::optional<std::string> print_only_the_count(std::string_view script);

}  // namespace sivo::operator_::contracts
