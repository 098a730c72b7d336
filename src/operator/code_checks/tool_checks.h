// The checks that read a written file alone: JSON through the one JSON entry, shell scripts
// through `bash -n`, Python through `py_compile`, a Rust file outside any Cargo project through a
// standalone rustc type-check, and the Cargo project check with the reading of its output. Each
// blocks the calling thread (file reads, child processes): call them from blocking work. None
// changes the checked file, and every failure is a line of the report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/python_runner.h"
#include "operator/code_checks/check_report.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_::code_checks {

std::string run_auto_json_check(const std::filesystem::path& path);
// The report for a JSON text already read (valid UTF-8 or not).
std::string json_report(std::string_view bytes, const std::filesystem::path& shown);

std::string run_auto_shell_syntax_check(const CodeCheckServices& services, const std::filesystem::path& path);
std::string run_py_compile_check(const CodeCheckServices& services, const std::filesystem::path& path);
// The Python program the compile check runs with the file's path as its one argument (it compiles
// in memory, so nothing is written beside the file), and the report line of its outcome.
std::string_view py_compile_script();
std::string py_compile_report(const PythonRunOutcome& outcome);
std::string run_standalone_rust_check(const CodeCheckServices& services, const std::filesystem::path& path);

// The nearest "Cargo.toml" in the file's folder and its ancestors, eight folders at most.
std::optional<std::filesystem::path> find_cargo_manifest(const std::filesystem::path& path);
std::string run_cargo_check(const CodeCheckServices& services, const std::filesystem::path& path,
                            const std::optional<std::filesystem::path>& target_dir);
// The unit tests of a Rust file that has some ("#[test]"), filtered by the file's stem, through
// `cargo test --lib --no-fail-fast` in the sandbox: "[auto-cargo-test] ✗ TEST FAILURES ..." or
// "[auto-cargo-test] ✓ Tests pass ..." with cargo's test lines (25 at most). None when there is
// nothing to say: no tests in the file, cargo or the sandbox missing, no start, the time limit
// passed, or no test line in cargo's output.
std::optional<std::string> run_cargo_test(const CodeCheckServices& services,
                                          const std::filesystem::path& path);
// True when a failed build's output shows the machine's fault (a lock, a permission, a full disk,
// a missing path) rather than the code's; compile and test markers win.
bool is_cargo_environment_failure(std::string_view text);
// The Rust check of a written file: cargo check inside a Cargo project (relabelled as "rust: "),
// the standalone type-check outside one.
std::string run_rust_check(const CodeCheckServices& services, const std::filesystem::path& path);

// The node's shell sandbox as the checks' wrap for `account_id`: no network, the project folder
// writable, HOME the account's sandbox home; the Rust toolchain folders of the user's home
// (read-only inside) are named to cargo so the toolchain is found. `read_only` folders are also
// seen, read-only.
SandboxWrap shell_sandbox_wrap(sandbox::ShellSandbox& sandbox, int64_t account_id, const Env& env,
                               std::vector<std::filesystem::path> read_only = {});

}  // namespace sivo::operator_::code_checks
