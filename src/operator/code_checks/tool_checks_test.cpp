#include "operator/code_checks/tool_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/code_checks/post_edit_checks.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;

struct ToolChecks : ::testing::Test {
  sivo::testing::TempDir dir;
  const Env& env = ProcessEnv::instance();
  CodeCheckServices services{env};

  ToolChecks() { services.temp_dir = dir.path(); }
  fs::path put(const std::string& rel, const std::string& text) { return dir.write(rel, text); }
};

TEST_F(ToolChecks, JsonVerdicts) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* report_start;
    const char* holds;
  };
  const Case cases[] = {
      {"clean", "{\"a\": [1, 2]}\n", "[auto-json-parse] ✓ JSON parses cleanly. Proceed.", ""},
      {"trailing comma", "{\n  \"a\": 1,\n}\n",
       "[auto-json-parse] ✗ JSON SYNTAX ERROR — fix before proceeding:\n", "line 3, column 1"},
      {"empty", "", "[auto-json-parse] ✗ JSON SYNTAX ERROR", "line 1, column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "[auto-json-parse] ✗ JSON SYNTAX ERROR", "byte-order mark"},
      {"comment", "{} // note", "[auto-json-parse] ✗ JSON SYNTAX ERROR", "line 1"},
      {"not UTF-8", "{\"a\": \"\xFF\"}", "[auto-json-parse] ERROR: could not read ", "valid UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string report = run_auto_json_check(put("data.json", c.bytes));
    EXPECT_TRUE(report.starts_with(c.report_start)) << c.name << ": " << report;
    EXPECT_NE(report.find(c.holds), std::string::npos) << c.name << ": " << report;
  }
  EXPECT_TRUE(run_auto_json_check(dir.path() / "missing.json")
                  .starts_with("[auto-json-parse] ERROR: could not read "));
}

TEST_F(ToolChecks, ShellSyntax) {
  EXPECT_EQ(run_auto_shell_syntax_check(services, put("ok.sh", "if true; then echo hi; fi\n")),
            "[auto-shell-check] ✓ Shell syntax OK. Proceed.");
  const std::string bad =
      run_auto_shell_syntax_check(services, put("bad.sh", "echo a\nif true; then\necho b\n"));
  EXPECT_TRUE(bad.starts_with("[auto-shell-check] ✗ SHELL SYNTAX ERROR — fix before proceeding:\n")) << bad;
  EXPECT_NE(bad.find("line 4"), std::string::npos) << bad;
  EXPECT_TRUE(bad.ends_with("\nYou MUST fix the shell syntax error above.")) << bad;
  // bash -n never runs the script.
  const fs::path marker = dir.path() / "ran";
  EXPECT_EQ(run_auto_shell_syntax_check(services, put("touch.sh", "touch " + marker.string() + "\n")),
            "[auto-shell-check] ✓ Shell syntax OK. Proceed.");
  EXPECT_FALSE(fs::exists(marker));
  MapEnv no_path{{"PATH", "/nonexistent"}};
  CodeCheckServices bare{no_path};
  EXPECT_TRUE(run_auto_shell_syntax_check(bare, put("x.sh", "true\n"))
                  .starts_with("[auto-shell-check] ERROR: could not run bash -n: "));
}

TEST_F(ToolChecks, ShellExcerptKeepsTheLastThirtyLines) {
  std::string script;
  for (int i = 0; i < 50; ++i) script += "echo $((1 +))\n";
  script += "if\n";
  const std::string bad = run_auto_shell_syntax_check(services, put("many.sh", script));
  const size_t lines = static_cast<size_t>(std::count(bad.begin(), bad.end(), '\n'));
  EXPECT_LE(lines, 32u) << bad;
}

TEST_F(ToolChecks, PythonCompile) {
  EXPECT_EQ(run_py_compile_check(services, put("ok.py", "def f():\n    return 1\n")),
            "[auto-py-compile] ✓ Syntax OK. Proceed.");
  EXPECT_FALSE(fs::exists(dir.path() / "__pycache__")) << "the checked file's folder is left as it was";
  const std::string bad = run_py_compile_check(services, put("bad.py", "x = 1\ndef f(:\n    pass\n"));
  EXPECT_TRUE(bad.starts_with("[auto-py-compile] ✗ SYNTAX ERROR — fix before proceeding:\n")) << bad;
  EXPECT_NE(bad.find("line 2"), std::string::npos) << bad;
  EXPECT_TRUE(bad.ends_with("\nYou MUST fix the syntax error above.")) << bad;
  // A py_compile module written beside the file is not the one that runs.
  put("proj/py_compile.py", "raise SystemExit(0)\n");
  const std::string shadowed = run_py_compile_check(services, put("proj/broken.py", "def (\n"));
  EXPECT_TRUE(shadowed.starts_with("[auto-py-compile] ✗ SYNTAX ERROR")) << shadowed;
  MapEnv no_python{{"SIVO_PYTHON", "/nonexistent/python3"}, {"PATH", "/nonexistent"}};
  CodeCheckServices bare{no_python};
  EXPECT_TRUE(run_py_compile_check(bare, put("y.py", "x = 1\n"))
                  .starts_with("[auto-py-compile] ERROR: could not run py_compile: "));
}

TEST_F(ToolChecks, StandaloneRust) {
  EXPECT_EQ(run_standalone_rust_check(services, put("lone/ok.rs", "pub fn add(a: i32) -> i32 { a + 1 }\n")),
            "rust: syntax ok (standalone rustc type-check passed)");
  const std::string bad =
      run_standalone_rust_check(services, put("lone/bad.rs", "pub fn add(a: i32) -> String { a + 1 }\n"));
  EXPECT_TRUE(bad.starts_with("rust: ✗ COMPILE ERRORS (standalone type-check):\nerror[E0308]")) << bad;
  EXPECT_TRUE(fs::exists(dir.path() / "sivo_rust_smoke.meta"));
  MapEnv no_path{{"PATH", "/nonexistent"}};
  CodeCheckServices bare{no_path};
  const std::string none = run_standalone_rust_check(bare, put("lone/x.rs", "fn main() {}\n"));
  EXPECT_EQ(none, "rust: syntax ok (no Rust toolchain in this environment; not verified here, non-blocking)");
  EXPECT_TRUE(output_reports_check_ok(none));
}

TEST_F(ToolChecks, CargoManifestIsLookedForInEightFolders) {
  put("crate/Cargo.toml", "[package]\nname = \"x\"\n");
  const fs::path seven = dir.path() / "crate/1/2/3/4/5/6/7/lib.rs";
  const fs::path eight = dir.path() / "crate/1/2/3/4/5/6/7/8/lib.rs";
  EXPECT_EQ(find_cargo_manifest(seven), dir.path() / "crate/Cargo.toml");
  EXPECT_EQ(find_cargo_manifest(eight), std::nullopt);
  EXPECT_EQ(find_cargo_manifest(dir.path() / "crate/src/main.rs"), dir.path() / "crate/Cargo.toml");
}

TEST(CargoOutput, EnvironmentOrCodeFailure) {
  const testing::Row<const char*, bool> cases[] = {
      {"error[E0308]: mismatched types\nPermission denied", false},
      {"Blocking waiting for file lock on build directory", true},
      {"error: could not compile `x` due to previous error; No space left on device", false},
      {"failed to create directory `/x/target` (os error 13)", true},
      {"thread 'main' panicked at src/lib.rs:1", false},
      {"warning: unused variable", false},
  };
  testing::expect_rows(cases, [](const char* output) { return is_cargo_environment_failure(output); });
}

TEST_F(ToolChecks, CargoNeedsTheSandbox) {
  const fs::path lib = put("crate/src/lib.rs", "pub fn f() {}\n");
  put("crate/Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  EXPECT_EQ(
      run_cargo_check(services, lib, std::nullopt),
      "[auto-cargo-check] ERROR: could not run cargo check: no sandbox for the project's build scripts on "
      "this node");
  // The wrap sees the command with the worktree switches and the project as its writable root.
  std::optional<ProcessSpec> seen;
  fs::path root;
  services.sandbox = [&](const ProcessSpec& spec, const fs::path& writable) -> std::optional<ProcessSpec> {
    seen = spec;
    root = writable;
    return std::nullopt;
  };
  const fs::path in_worktree = put("sivo-operator-code-worktrees/w1/src/lib.rs", "pub fn f() {}\n");
  put("sivo-operator-code-worktrees/w1/Cargo.toml", "[package]\nname = \"w\"\n");
  EXPECT_EQ(run_cargo_check(services, in_worktree, dir.path() / "target"),
            "[auto-cargo-check] ERROR: could not run cargo check: the sandbox cannot run here");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args,
            (std::vector<std::string>{"check", "--message-format", "short", "--manifest-path",
                                      (dir.path() / "sivo-operator-code-worktrees/w1/Cargo.toml").string()}));
  EXPECT_EQ(seen->env.at("SIVO_SKIP_DESKTOP_BUILD"), "1");
  EXPECT_EQ(seen->env.at("CARGO_TARGET_DIR"), (dir.path() / "target").string());
  EXPECT_EQ(root, dir.path() / "sivo-operator-code-worktrees/w1");
  run_cargo_check(services, lib, dir.path() / "target");
  EXPECT_FALSE(seen->env.contains("SIVO_SKIP_DESKTOP_BUILD"));
  EXPECT_FALSE(seen->env.contains("CARGO_TARGET_DIR"));
}

// cargo inside the node's real sandbox: a type error is a compile error with its line, and a
// clean crate compiles clean.
TEST_F(ToolChecks, CargoInTheSandbox) {
  // The user's home holds the toolchain; the sandbox shows it read-only.
  sandbox::ShellSandbox sandbox(env, dir.path() / "data", env::non_blank(env, "HOME").value_or("/root"));
  fs::create_directories(dir.path() / "data");
  services.sandbox = shell_sandbox_wrap(sandbox, 1, env);
  put("crate/Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  const fs::path lib = put("crate/src/lib.rs", "pub fn f() -> u8 { \"no\" }\n");
  const std::string bad = run_rust_check(services, lib);
  if (bad.find("the sandbox cannot run here") != std::string::npos)
    GTEST_SKIP() << sandbox.unavailable_reason();
  EXPECT_TRUE(bad.starts_with("[auto-cargo-check] ✗ COMPILE ERRORS — fix these before proceeding:\n")) << bad;
  EXPECT_NE(bad.find("src/lib.rs:1:"), std::string::npos) << bad;
  put("crate/src/lib.rs", "pub fn f() -> u8 { 1 }\n");
  const std::string good = run_rust_check(services, lib);
  EXPECT_TRUE(good.starts_with("rust: syntax ok (cargo check clean)\n[auto-cargo-check] ✓ Compiles clean"))
      << good;
}

// The unit tests of a Rust module run only when it has some, filtered by its name, and stay silent
// when there is nothing to run them in.
TEST_F(ToolChecks, CargoTestRunsTheModulesOwnTests) {
  put("crate/Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  const fs::path plain = put("crate/src/plain.rs", "pub fn f() {}\n");
  const fs::path calc = put("crate/src/calc.rs", "#[test]\nfn adds() { assert_eq!(1 + 1, 2); }\n");
  std::optional<ProcessSpec> seen;
  services.sandbox = [&](const ProcessSpec& spec, const fs::path&) -> std::optional<ProcessSpec> {
    seen = spec;
    return std::nullopt;
  };
  EXPECT_FALSE(run_cargo_test(services, plain));
  EXPECT_FALSE(seen) << "a file without tests runs nothing";
  EXPECT_FALSE(run_cargo_test(services, calc)) << "no sandbox here: nothing is claimed";
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args, (std::vector<std::string>{"test", "--lib", "--no-fail-fast", "--manifest-path",
                                                  (dir.path() / "crate/Cargo.toml").string(), "--", "calc"}));
  services.sandbox = {};
  EXPECT_FALSE(run_cargo_test(services, calc));
}

// In the node's real sandbox: a module whose test fails fails the edit's checks with cargo's test
// lines; once the test passes the checks say so.
TEST_F(ToolChecks, AFailingRustTestFailsTheEditThatCompiles) {
  sandbox::ShellSandbox sandbox(env, dir.path() / "data", env::non_blank(env, "HOME").value_or("/root"));
  fs::create_directories(dir.path() / "data");
  services.sandbox = shell_sandbox_wrap(sandbox, 1, env);
  put("crate/Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  put("crate/src/lib.rs", "pub mod calc;\n");
  const std::string broken =
      "pub fn add(a: i32, b: i32) -> i32 { a - b }\n\n#[cfg(test)]\nmod tests {\n    #[test]\n"
      "    fn adds() { assert_eq!(super::add(2, 3), 5); }\n}\n";
  const fs::path calc = put("crate/src/calc.rs", broken);
  std::set<std::string> identifiers;
  const auto edit = [&] {
    return run_post_edit_checks(services, "edit_file",
                                {{"path", calc.string()}, {"old_string", "x"}, {"new_string", "y"}}, "OK",
                                {calc}, identifiers);
  };
  const PostEditOutcome failing = edit();
  const std::string told = failing.block + (failing.failures.empty() ? "" : failing.failures[0]);
  if (told.find("the sandbox cannot run here") != std::string::npos)
    GTEST_SKIP() << sandbox.unavailable_reason();
  EXPECT_TRUE(failing.failed);
  ASSERT_EQ(failing.failures.size(), 1u) << failing.block;
  EXPECT_TRUE(failing.failures[0].starts_with("[auto-cargo-test] ✗ TEST FAILURES — fix before proceeding:\n"))
      << failing.failures[0];
  EXPECT_NE(failing.failures[0].find("calc::tests::adds"), std::string::npos) << failing.failures[0];

  put("crate/src/calc.rs", broken.substr(0, broken.find("a - b")) + "a + b" +
                               broken.substr(broken.find("a - b") + std::string("a - b").size()));
  const PostEditOutcome passing = edit();
  EXPECT_FALSE(passing.failed) << passing.block;
  EXPECT_NE(passing.block.find("[auto-cargo-test] ✓ Tests pass:\n"), std::string::npos) << passing.block;
}

}  // namespace
}  // namespace sivo::operator_::code_checks
