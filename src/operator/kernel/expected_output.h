// The completion's code verification runs a written Python file and asserts that its output holds
// what the request says it prints (read by gates/program_output).
#pragma once

#include <string>
#include <string_view>

namespace sivo::operator_::kernel {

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
