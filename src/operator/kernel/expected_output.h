// What a request says its program prints, and the arguments its own example command passes to a
// program file: read from the request's text, with no model call. The completion's code
// verification runs a written Python file and asserts that its output holds that text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// The output the request (after its "## Operator request" heading) says the program prints: the
// double-quoted text after "prints", "outputs", "print" or "output"; else the text after "prints
// exactly" or "outputs exactly" up to the first full stop or line end; else a number after one of
// the four words. Nothing when it names none.
std::optional<std::string> extract_expected_output_phrases(std::string_view request);

// The words after the program's file name in the first back-quoted span of the request that
// names the file and passes it at least one argument; empty when there is none.
std::vector<std::string> extract_run_arguments_for_file(std::string_view request,
                                                        const std::filesystem::path& file);

// The phrase in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_phrase(std::string_view phrase);

// The verdict of one finished run of a written file against the expected phrase: whether its
// standard output holds the phrase, and the verification log line ("[run_assert] ...\n").
struct OutputAssertion {
  bool passed = false;
  std::string line;
};
OutputAssertion assert_program_output(std::string_view path, std::string_view phrase,
                                      std::string_view output);

}  // namespace sivo::operator_::kernel
