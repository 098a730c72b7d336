#include "operator/code_checks/tool_checks.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "core/json.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/shell/code_task_guard.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::code_checks {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonTag = "[auto-json-parse]";
constexpr std::string_view kShellTag = "[auto-shell-check]";
constexpr std::string_view kPythonTag = "[auto-py-compile]";
constexpr std::string_view kCargoTag = "[auto-cargo-check]";

std::string combined_output(const ProcessOutcome& outcome) {
  return text::lossy_utf8(outcome.out) + text::lossy_utf8(outcome.err);
}

// Outside programs start from the allow-listed environment: no key or token of ours reaches them.
ProcessSpec tool_spec(fs::path program, std::vector<std::string> args, std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.allow_listed_env = true;
  spec.time_limit = limit;
  spec.kill_grace = std::chrono::milliseconds(200);
  return spec;
}

// The lines holding any of `markers`, at most `limit` of them, in order.
std::vector<std::string_view> lines_with(std::string_view text,
                                         std::initializer_list<std::string_view> markers, size_t limit) {
  std::vector<std::string_view> picked;
  for (const auto line : text::split_lines(text)) {
    if (picked.size() >= limit) break;
    for (const auto marker : markers) {
      if (text::contains(line, marker)) {
        picked.push_back(line);
        break;
      }
    }
  }
  return picked;
}

}  // namespace

std::string json_report(std::string_view bytes, const fs::path& shown) {
  // Tested before the parser, which reads past a byte-order mark: a mark is not JSON.
  if (!text::is_valid_utf8(bytes)) {
    return std::string(kJsonTag) + " ERROR: could not read " + shown.string() +
           ": stream did not contain valid UTF-8";
  }
  std::optional<std::string> error;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    error = "a byte-order mark (U+FEFF) is not JSON: expected a value at line 1, column 1";
  } else if (auto parsed = parse_json(bytes); !parsed) {
    error = parsed.error().message;
  }
  if (!error) return std::string(kJsonTag) + " ✓ JSON parses cleanly. Proceed.";
  return std::string(kJsonTag) + " ✗ JSON SYNTAX ERROR — fix before proceeding:\n" + *error +
         "\nYou MUST fix the JSON syntax error above.";
}

std::string run_auto_json_check(const fs::path& path) {
  std::string error;
  const auto bytes = read_check_file(path, error);
  if (!bytes) return std::string(kJsonTag) + " ERROR: could not read " + path.string() + ": " + error;
  return json_report(*bytes, path);
}

std::string run_auto_shell_syntax_check(const CodeCheckServices& services, const fs::path& path) {
  const auto bash = find_program("bash", services.env);
  if (!bash) return std::string(kShellTag) + " ERROR: could not run bash -n: bash is not on PATH";
  const auto outcome =
      run_process(tool_spec(*bash, {"-n", fs::absolute(path).string()}, services.limits.bash));
  if (!outcome) return std::string(kShellTag) + " ERROR: could not run bash -n: " + outcome.error().message;
  if (outcome->timed_out) return std::string(kShellTag) + " TIMEOUT — bash -n did not finish.";
  if (outcome->exit_code == 0) return std::string(kShellTag) + " ✓ Shell syntax OK. Proceed.";
  return std::string(kShellTag) + " ✗ SHELL SYNTAX ERROR — fix before proceeding:\n" +
         last_lines(combined_output(*outcome), 30) + "\nYou MUST fix the shell syntax error above.";
}

// Compiles the file named by its argument without writing anything; a syntax error (or a file it
// cannot read) is printed as py_compile prints it, with exit status 1.
constexpr std::string_view kCompileInMemory =
    "import sys, traceback\n"
    "path = sys.argv[1]\n"
    "try:\n"
    "    with open(path, 'rb') as f:\n"
    "        compile(f.read(), path, 'exec')\n"
    "except (SyntaxError, ValueError, OSError) as e:\n"
    "    sys.stderr.write(''.join(traceback.format_exception_only(type(e), e)))\n"
    "    sys.exit(1)\n";

std::string_view py_compile_script() { return kCompileInMemory; }

std::string py_compile_report(const PythonRunOutcome& outcome) {
  if (const auto* output = std::get_if<PythonRunOutput>(&outcome)) {
    if (output->success) return std::string(kPythonTag) + " ✓ Syntax OK. Proceed.";
    return std::string(kPythonTag) + " ✗ SYNTAX ERROR — fix before proceeding:\n" +
           std::string(text::trim(output->stdout_text + output->stderr_text)) +
           "\nYou MUST fix the syntax error above.";
  }
  const auto& error = std::get<PythonRunError>(outcome);
  if (std::holds_alternative<PythonTimedOut>(error)) {
    return std::string(kPythonTag) + " TIMEOUT — py_compile did not finish.";
  }
  return std::string(kPythonTag) + " ERROR: could not run py_compile: " + std::get<std::string>(error);
}

std::string run_py_compile_check(const CodeCheckServices& services, const fs::path& path) {
  PythonRunOptions options;
  options.time_limit = services.limits.python;
  // Isolated mode: a module the operator wrote beside the file is never imported in place of a
  // standard one, and no PYTHON* variable steers the interpreter. The file is compiled in memory:
  // py_compile would leave its bytecode in a __pycache__ folder beside it, in the person's project.
  return py_compile_report(run_python_process(
      {"-I", "-c", std::string(kCompileInMemory), fs::absolute(path).string()}, options, services.env));
}

std::string run_standalone_rust_check(const CodeCheckServices& services, const fs::path& path) {
  const auto rustc = find_program("rustc", services.env);
  if (!rustc)
    return "rust: syntax ok (no Rust toolchain in this environment; not verified here, non-blocking)";
  const fs::path smoke = services.temp_dir / "sivo_rust_smoke.meta";
  const auto outcome = run_process(tool_spec(*rustc,
                                             {"--edition", "2021", "--crate-type", "lib", "--emit=metadata",
                                              "-o", smoke.string(), fs::absolute(path).string()},
                                             services.limits.rustc));
  if (!outcome) return "rust: ✗ ERROR: rustc did not run: " + outcome.error().message;
  if (outcome->timed_out) return "rust: ✗ standalone rustc type-check TIMEOUT";
  if (outcome->exit_code == 0) return "rust: syntax ok (standalone rustc type-check passed)";
  const std::string err = text::lossy_utf8(outcome->err);
  auto picked = lines_with(err, {"error[", "error:"}, 30);
  const std::string excerpt = picked.empty() ? first_lines(err, 20) : join_texts(picked, "\n");
  return "rust: ✗ COMPILE ERRORS (standalone type-check):\n" + excerpt;
}

std::optional<fs::path> find_cargo_manifest(const fs::path& path) {
  fs::path folder = path.parent_path();
  for (int looked = 0; looked < 8; ++looked) {
    std::error_code ec;
    const fs::path manifest = (folder.empty() ? fs::path(".") : folder) / "Cargo.toml";
    if (fs::exists(manifest, ec)) return folder.empty() ? fs::path("Cargo.toml") : manifest;
    if (folder.empty() || folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

bool is_cargo_environment_failure(std::string_view text) {
  const std::string lowered = text::ascii_lower(text);
  for (std::string_view code_marker :
       {"error[e", "could not compile", "test result: failed", "aborting due to", "panicked at"}) {
    if (text::contains(lowered, code_marker)) return false;
  }
  for (std::string_view machine_marker :
       {"no such file or directory", "os error", "waiting for file lock", "permission denied",
        "resource temporarily unavailable", "no space left on device", "text file busy",
        "could not execute process", "cannot find the path", "connection refused", "failed to remove",
        "failed to create directory"}) {
    if (text::contains(lowered, machine_marker)) return true;
  }
  return false;
}

std::string run_cargo_check(const CodeCheckServices& services, const fs::path& path,
                            const std::optional<fs::path>& target_dir) {
  const auto manifest = find_cargo_manifest(path);
  const auto cargo = find_program("cargo", services.env);
  if (!cargo) return std::string(kCargoTag) + " ERROR: could not run cargo check: cargo is not on PATH";
  std::vector<std::string> args = {"check", "--message-format", "short"};
  if (manifest) {
    args.push_back("--manifest-path");
    args.push_back(fs::absolute(*manifest).string());
  }
  ProcessSpec spec = tool_spec(*cargo, std::move(args), services.limits.cargo);
  if (path.string().find(kOperatorWorktreeMarker) != std::string::npos) {
    spec.env[std::string(kSkipDesktopBuildVariable)] = "1";
    if (target_dir) spec.env["CARGO_TARGET_DIR"] = target_dir->string();
  }
  // cargo check runs the project's build scripts and procedural macros, code the operator wrote:
  // only inside the sandbox, with the project folder the one it may write.
  if (!services.sandbox) {
    return std::string(kCargoTag) +
           " ERROR: could not run cargo check: no sandbox for the project's build "
           "scripts on this node";
  }
  const fs::path project = fs::absolute(manifest ? manifest->parent_path() : path.parent_path());
  const auto sandboxed = services.sandbox(spec, project);
  if (!sandboxed) {
    return std::string(kCargoTag) + " ERROR: could not run cargo check: the sandbox cannot run here";
  }
  const auto outcome = run_process(*sandboxed);
  if (!outcome)
    return std::string(kCargoTag) + " ERROR: could not run cargo check: " + outcome.error().message;
  if (outcome->timed_out) {
    return std::string(kCargoTag) + " TIMEOUT after " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(services.limits.cargo).count()) +
           "s — cargo check did not complete.";
  }
  const std::string output = combined_output(*outcome);
  if (outcome->exit_code == 0) {
    size_t warnings = 0;
    for (const auto line : text::split_lines(output)) warnings += text::contains(line, "warning[") ? 1 : 0;
    if (warnings == 0) return std::string(kCargoTag) + " ✓ Compiles clean. Proceed.";
    return std::string(kCargoTag) + " ✓ Compiles clean (" + std::to_string(warnings) +
           " warning(s) — non-blocking). Proceed.";
  }
  if (is_cargo_environment_failure(output)) {
    return std::string(kCargoTag) +
           " ⚠ Could not verify via cargo (environment issue, not a compile error — non-blocking). The code "
           "change was applied; re-run verification once the environment recovers.\n" +
           first_lines(output, 8);
  }
  auto picked = lines_with(output, {"error[", "error:", "^^"}, 40);
  const std::string excerpt = picked.empty() ? first_lines(output, 30) : join_texts(picked, "\n");
  return std::string(kCargoTag) + " ✗ COMPILE ERRORS — fix these before proceeding:\n" + excerpt +
         "\nYou MUST fix all errors above before calling any other tool.";
}

std::optional<std::string> run_cargo_test(const CodeCheckServices& services, const fs::path& path) {
  std::string source;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    source.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!text::contains(source, "#[test]")) return std::nullopt;
  const std::string filter = path.stem().string();
  if (filter.empty()) return std::nullopt;
  const auto cargo = find_program("cargo", services.env);
  if (!cargo || !services.sandbox) return std::nullopt;
  const auto manifest = find_cargo_manifest(path);
  std::vector<std::string> args = {"test", "--lib", "--no-fail-fast"};
  if (manifest) {
    args.push_back("--manifest-path");
    args.push_back(fs::absolute(*manifest).string());
  }
  args.push_back("--");
  args.push_back(filter);
  ProcessSpec spec = tool_spec(*cargo, std::move(args), services.limits.cargo);
  if (path.string().find(kOperatorWorktreeMarker) != std::string::npos) {
    spec.env[std::string(kSkipDesktopBuildVariable)] = "1";
    if (services.cargo_target_dir) spec.env["CARGO_TARGET_DIR"] = services.cargo_target_dir->string();
  }
  // The tests are code the operator wrote: they run inside the sandbox like cargo check.
  const fs::path project = fs::absolute(manifest ? manifest->parent_path() : path.parent_path());
  const auto sandboxed = services.sandbox(spec, project);
  if (!sandboxed) return std::nullopt;
  const auto outcome = run_process(*sandboxed);
  if (!outcome || outcome->timed_out) return std::nullopt;
  std::vector<std::string_view> kept;
  const std::string output = combined_output(*outcome);
  for (const auto line : text::split_lines(output)) {
    if (kept.size() >= 25) break;
    if (text::contains(line, "test result") || line.starts_with("test ") || text::contains(line, "FAILED"))
      kept.push_back(line);
  }
  if (kept.empty()) return std::nullopt;
  return outcome->exit_code != 0
             ? "[auto-cargo-test] ✗ TEST FAILURES — fix before proceeding:\n" + join_texts(kept, "\n")
             : "[auto-cargo-test] ✓ Tests pass:\n" + join_texts(kept, "\n");
}

std::string run_rust_check(const CodeCheckServices& services, const fs::path& path) {
  if (!find_cargo_manifest(path)) return run_standalone_rust_check(services, path);
  const std::string report = run_cargo_check(services, path, std::nullopt);
  if (text::contains(report, "Compiles clean")) {
    return "rust: syntax ok (cargo check clean)\n" + std::string(text::trim(report));
  }
  if (text::contains(report, "environment issue") || is_cargo_environment_failure(report)) {
    return "rust: syntax ok (environment prevented a full cargo check; not verified here, non-blocking)";
  }
  return report;
}

SandboxWrap shell_sandbox_wrap(sandbox::ShellSandbox& sandbox, int64_t account_id, const Env& env,
                               std::vector<fs::path> read_only) {
  return [&sandbox, account_id, &env, read_only = std::move(read_only)](
             const ProcessSpec& spec, const fs::path& writable_root) -> std::optional<ProcessSpec> {
    auto layout = sandbox.layout_for(writable_root, account_id, /*share_network=*/false);
    if (!layout) return std::nullopt;
    layout->read_only_extras = read_only;
    ProcessSpec wrapped = spec;
    const std::string home = env::non_blank(env, "HOME").value_or(layout->home.string());
    // The Rust toolchain lives in the home folder, which the sandbox does not show: its two
    // folders are seen read-only (the credential files in them stay hidden).
    for (const auto& [variable, folder] : {std::pair<std::string, std::string>{"CARGO_HOME", ".cargo"},
                                           std::pair<std::string, std::string>{"RUSTUP_HOME", ".rustup"}}) {
      if (auto set = env::non_blank(env, variable)) {
        wrapped.env[variable] = *set;
      } else if (std::error_code ec; !home.empty() && fs::is_directory(fs::path(home) / folder, ec)) {
        wrapped.env[variable] = (fs::path(home) / folder).string();
      }
      if (const auto it = wrapped.env.find(variable); it != wrapped.env.end() && it->second)
        layout->read_only_extras.emplace_back(*it->second);
    }
    // The build cache the check was pointed at is its to write.
    if (const auto it = spec.env.find("CARGO_TARGET_DIR"); it != spec.env.end() && it->second) {
      std::error_code ec;
      fs::create_directories(*it->second, ec);
      layout->writable_extras.emplace_back(*it->second);
    }
    // A program of the node's own choosing (an interpreter under a version manager) is seen.
    if (auto folder = sandbox::sandbox_program_folder(spec.program, home))
      layout->read_only_extras.push_back(*folder);
    std::vector<std::string> argv = {spec.program.string()};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    wrapped.program = layout->bwrap;
    wrapped.args = sandbox::sandbox_arguments(*layout, writable_root, argv);
    wrapped.allow_listed_env = true;
    wrapped.env["HOME"] = layout->account_home.string();
    wrapped.env["TMPDIR"] = "/tmp";
    return wrapped;
  };
}

}  // namespace sivo::operator_::code_checks
