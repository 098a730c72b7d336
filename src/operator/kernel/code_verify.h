// The check of the code a run wrote when the model claims completion: every Python file compiles
// (or, with test files or no Python at all, the code-task harness runs in their folder). A failure
// refuses the claim with the tail of the real output; the verdict is kept until the run writes
// again, so a repeated claim without a write is refused again without compiling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

struct CodeVerifyVerdict {
  uint64_t at_mutation = 0;  // the run's successful mutations when it was made
  std::string stamp;         // `code_files_stamp` of the checked files then
  bool passed = false;
  std::string output;
};

// The written files whose lower-cased path ends in .py, .js, .mjs, .cjs or .jsx, each once, in order.
std::vector<std::string> completion_code_files(const std::vector<std::string>& touched);

// A file name (after the last '/'), lower-cased, beginning with "test_" or ending with "_test.py".
bool is_code_test_file(std::string_view path);

// Which check the files get: each Python file compiled (Python and no test file), else the harness
// in the folder of the first Python file (or of the first file).
struct CompletionCodeCheck {
  bool python = false;
  std::vector<std::string> python_files;  // for the compile check
  std::filesystem::path harness_folder;   // for the harness
};
CompletionCodeCheck choose_completion_code_check(const std::vector<std::string>& files);

// The size and modification time of each file: a file changed by a command (which the mutation
// count does not see) changes the stamp, so its old verdict is not reused.
std::string code_files_stamp(const std::vector<std::string>& files);

// One compile report as a line of the verification log: "[py_compile] <file>: <report>\n".
std::string py_compile_log_line(std::string_view file, std::string_view report);
// A compile report passes when it holds "Syntax OK".
bool py_compile_passed(std::string_view report);

// The text a refused claim carries ("code verification FAILED on the written file(s):\n" and the
// output's last 500 characters); nothing when the verdict lets completion go on (it passed, or
// its output says the checks' tools were unavailable: "[infra-unavailable]").
std::optional<std::string> code_verify_failure(const CodeVerifyVerdict& verdict);
// The refusal that answers the task_complete call.
std::string code_verify_refusal_text(std::string_view failure);

}  // namespace sivo::operator_::kernel
