// The dropped test steps of a code task: a numbered request whose test step the run skipped, and
// a request for a separate test that is run. These are the pure parts: which module and function
// the test is for, the free test file name, the test texts, the mutants a kept test must catch and
// the instruction of the model re-drive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/contracts/name_lookups.h"
#include "operator/contracts/steps_examples.h"

namespace sivo::operator_::contracts {

// The test to add: the module under test (a stem that is a Python identifier), the function and
// the test file name beside it.
struct DroppedTestStep {
  std::string module;
  std::string function;
  std::string test_file;

  bool operator==(const DroppedTestStep&) const = default;
};

// The first of "test_{m}.py", "{m}_test.py", "test_{m}_gen.py" not among the names.
std::optional<std::string> free_test_file_name(std::string_view module,
                                               const std::vector<std::string>& existing_names);

// The module under test for `function` among the modules (each file's path is its stem), the
// existing test check and the free name: nothing when no module declares the function, the
// declaring module's stem is not an identifier, another module already tests it, or no name is
// free.
std::optional<DroppedTestStep> test_step_for(std::string function, const std::vector<SourceFile>& modules,
                                             const std::vector<std::string>& existing_names);

// A numbered request with a test step and arrow examples: the step to complete and the examples.
struct WriteTestStep {
  DroppedTestStep step;
  std::vector<ArrowExample> examples;
};
std::optional<WriteTestStep> find_write_test_step(std::string_view request, const std::vector<SourceFile>& modules,
                                                  const std::vector<std::string>& existing_names);

// The test built from the examples of the chosen function. Arguments reach the call through
// `ast.literal_eval` of a single-quoted literal, so request text is data: an argument that is not
// a Python literal fails the test, and the test is not kept.
std::string write_test_file_text(const DroppedTestStep& step, const std::vector<ArrowExample>& examples);

// A request for a separate test that is run, the function it calls, and the step for it.
std::optional<DroppedTestStep> find_dropped_test_step(std::string_view request,
                                                      const std::vector<SourceFile>& modules,
                                                      const std::vector<std::string>& existing_names);

// The built-in test of the well-known "first several prime numbers" wording, when the request
// holds it and the function is a prime check; otherwise nothing.
std::optional<std::string> builtin_prime_test_text(std::string_view request, const DroppedTestStep& step);

// The module text with the function replaced by one returning the constant ("True", "False").
std::string mutant_module_text(std::string_view module_text, std::string_view function, std::string_view value);

// The constants the mutants return, in the order they are tried.
inline constexpr std::string_view kMutationValues[] = {"True", "False"};

// The file holds the function name and "assert" or "def test".
bool looks_like_test_of(std::string_view text, std::string_view function);

// The re-drive instruction for the separate test file.
std::string separate_test_instruction(const DroppedTestStep& step);

}  // namespace sivo::operator_::contracts
