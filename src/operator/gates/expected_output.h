// What a request says its program must print, and the arguments its own example command passes to
// the program file: two plain-text readers the kernel's run checks compare a program's output
// and arguments with. No model is asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::gates {

// The expected output of the request (its "## Operator request" heading left out): a quoted text
// after "prints", "outputs", "print" or "output" (longer than one byte), else the text after
// "prints exactly " or "outputs exactly " up to the first full stop or line feed, else a number
// right after one of the four words; none otherwise.
std::optional<std::string> extract_expected_output_phrases(std::string_view request);

// The arguments the request's first back-quoted command that runs the program file passes it
// (the words after the one whose last path component is the file's name); empty when none does.
std::vector<std::string> extract_run_arguments_for_file(std::string_view request,
                                                        const std::filesystem::path& program);

}  // namespace sivo::operator_::gates
