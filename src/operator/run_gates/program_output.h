// What a request says its program prints, and the arguments its own example command passes to the
// program file: two plain-text readers behind the output assertion of a finished script.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::run_gates {

// The output the request states, from the text after its "## Operator request" heading: a quoted
// text after "prints", "outputs", "print" or "output" (longer than one byte), else the text after
// "prints exactly"/"outputs exactly" up to the first full stop or line end, else a number right
// after one of the four words. Nothing when the request states none.
std::optional<std::string> extract_expected_output_phrases(std::string_view request);

// The words after the program's file name in the first back-quoted command of the request that
// names the file and passes it at least one argument; empty when there is none.
std::vector<std::string> extract_run_arguments_for_file(std::string_view request,
                                                        const std::filesystem::path& program);

}  // namespace sivo::operator_::run_gates
