#include "operator/contracts/dropped_test_steps.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "operator/contracts/test_step_checks.h"

namespace sivo::operator_::contracts {

bool looks_like_test_of(std::string_view text, std::string_view function) {
  return text.find(function) != std::string_view::npos &&
         (text.find("assert") != std::string_view::npos || text.find("def test") != std::string_view::npos);
}

std::optional<std::string> free_test_file_name(std::string_view module,
                                               const std::vector<std::string>& existing_names) {
  const std::string candidates[] = {fmt::format("test_{}.py", module), fmt::format("{}_test.py", module),
                                    fmt::format("test_{}_gen.py", module)};
  for (const std::string& name : candidates)
    if (std::ranges::find(existing_names, name) == existing_names.end()) return name;
  return std::nullopt;
}

std::optional<DroppedTestStep> test_step_for(std::string function, const std::vector<SourceFile>& modules,
                                             const std::vector<std::string>& existing_names) {
  auto declaring = std::ranges::find_if(
      modules, [&](const SourceFile& m) { return defines_python_function(m.text, function); });
  // The stem is written into an import line: only an identifier can be imported, and nothing
  // else of a file name reaches generated code.
  if (declaring == modules.end() || !is_identifier(declaring->path)) return std::nullopt;
  for (const SourceFile& other : modules)
    if (other.path != declaring->path && looks_like_test_of(other.text, function)) return std::nullopt;
  std::optional<std::string> test_file = free_test_file_name(declaring->path, existing_names);
  if (!test_file) return std::nullopt;
  return DroppedTestStep{declaring->path, std::move(function), std::move(*test_file)};
}

std::optional<WriteTestStep> find_write_test_step(std::string_view request, const std::vector<SourceFile>& modules,
                                                  const std::vector<std::string>& existing_names) {
  const std::vector<std::string> steps = numbered_steps(request);
  if (steps.size() < 2 || std::ranges::none_of(steps, [](const std::string& s) { return asks_to_write_test(s); }))
    return std::nullopt;
  std::vector<ArrowExample> examples = arrow_examples(request);
  if (examples.empty() || modules.empty()) return std::nullopt;
  std::optional<std::string> function;
  for (const ArrowExample& e : examples)
    if (e.function) {
      function = e.function;
      break;
    }
  if (!function) function = first_called_name(request);
  if (!function) return std::nullopt;
  std::optional<DroppedTestStep> step = test_step_for(std::move(*function), modules, existing_names);
  if (!step) return std::nullopt;
  return WriteTestStep{std::move(*step), std::move(examples)};
}

std::string write_test_file_text(const DroppedTestStep& step, const std::vector<ArrowExample>& examples) {
  std::string text = fmt::format("import ast\nimport {}\n\n\ndef test_{}():\n", step.module, step.function);
  std::vector<std::string> lines;
  ExamplesForFunction chosen(examples, step.function);
  for (const ArrowExample* e = chosen.next(); e != nullptr; e = chosen.next()) {
    std::string line = fmt::format("    assert {}.{}(*ast.literal_eval({})) == {}\n", step.module, step.function,
                                   python_single_quoted("(" + e->input + ",)"), e->expected);
    if (std::ranges::find(lines, line) == lines.end()) lines.push_back(std::move(line));
  }
  for (const std::string& line : lines) text += line;
  if (lines.empty()) text += "    pass\n";
  text += fmt::format("\n\nif __name__ == '__main__':\n    test_{}()\n    print('all tests passed')\n", step.function);
  return text;
}

std::optional<DroppedTestStep> find_dropped_test_step(std::string_view request,
                                                      const std::vector<SourceFile>& modules,
                                                      const std::vector<std::string>& existing_names) {
  if (!asks_to_write_and_run_test(request)) return std::nullopt;
  std::optional<std::string> function = first_called_name(request);
  if (!function || modules.empty()) return std::nullopt;
  return test_step_for(std::move(*function), modules, existing_names);
}

std::optional<std::string> builtin_prime_test_text(std::string_view request, const DroppedTestStep& step) {
  const std::string lower = text::to_lower(request);
  if (lower.find("first several prime") == std::string::npos || lower.find("prime number") == std::string::npos ||
      text::ascii_lower(step.function).find("prime") == std::string::npos)
    return std::nullopt;
  return fmt::format(
      "import {0}\n\n\ndef test_{1}_first_several_primes():\n    for n in [2, 3, 5, 7, 11, 13]:\n        assert "
      "{0}.{1}(n), f\"{{n}} should be prime\"\n\n\ndef test_{1}_rejects_common_non_primes():\n    for n in [0, 1, "
      "4, 6, 8, 9, 10, 12, 15]:\n        assert not {0}.{1}(n), f\"{{n}} should not be prime\"\n\n\nif __name__ == "
      "'__main__':\n    test_{1}_first_several_primes()\n    test_{1}_rejects_common_non_primes()\n    print('all "
      "tests passed')\n",
      step.module, step.function);
}

std::string mutant_module_text(std::string_view module_text, std::string_view function, std::string_view value) {
  std::string text(module_text);
  if (!text.ends_with('\n')) text += '\n';
  // A later binding of the name wins: every caller of module.function gets the constant.
  text += fmt::format("{} = lambda *args, **kwargs: {}\n", function, value);
  return text;
}

std::string separate_test_instruction(const DroppedTestStep& step) {
  return fmt::format(
      "The task asked to write a SEPARATE test file for the `{0}` function (defined in `{1}.py`) and run it to "
      "confirm it passes, but no test file was written. Write a complete Python test file `{2}` that:\n1) imports "
      "the `{1}` module,\n2) asserts `{1}.{0}` returns the correct result for SEVERAL well-known inputs of your "
      "own choosing (include both cases it should accept and cases it should reject),\n3) when run as `python3 "
      "{2}`, raises AssertionError on any mismatch, otherwise prints a short success line and exits 0.\nUse only "
      "the Python standard library. Do NOT modify {1}.py. Then it will be run.",
      step.function, step.module, step.test_file);
}

}  // namespace sivo::operator_::contracts
