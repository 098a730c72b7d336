// The final cargo check in the node's real sandbox on a tiny crate (a compile error, a clean
// crate, a Rust file outside any crate) and the latest step patch of a worktree's commits.
#include "operator/execute/final_cargo_gate.h"

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "gitops/testing/git_fixture.h"
#include "operator/code_checks/tool_checks.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;
using gitops::testing::run_real_git;
using gitops::testing::write_text;

TEST(FinalCargoGate, ACompileErrorIsAFailedExitAndACleanCrateExitsZero) {
  sivo::testing::TempDir dir;
  const Env& env = ProcessEnv::instance();
  code_checks::CodeCheckServices services{env};
  EXPECT_FALSE(run_final_cargo_check(services, {(dir.path() / "a.rs").string()}, std::nullopt).ran)
      << "no sandbox, no cargo";
  fs::create_directories(dir.path() / "data");
  // The user's home holds the toolchain; the sandbox shows it read-only.
  sandbox::ShellSandbox sandbox(env, dir.path() / "data", env::non_blank(env, "HOME").value_or("/root"));
  services.sandbox = code_checks::shell_sandbox_wrap(sandbox, 1, env);
  const fs::path crate = dir.path() / "crate";
  write_text(crate / "Cargo.toml", "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_text(crate / "src" / "lib.rs", "pub fn f() -> u8 { \"no\" }\n");
  write_text(dir.path() / "loose.rs", "fn main() {}\n");
  // The first changed file in a crate names the manifest, whatever comes before it.
  const CargoCheckRun bad = run_final_cargo_check(
      services, {(dir.path() / "loose.rs").string(), (crate / "src" / "lib.rs").string()}, std::nullopt);
  if (!bad.ran && bad.output.find("sandbox cannot run") != std::string::npos)
    GTEST_SKIP() << sandbox.unavailable_reason();
  ASSERT_TRUE(bad.ran) << bad.output;
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_FALSE(bad.environment_failure) << bad.output;
  EXPECT_NE(bad.output.find("src/lib.rs:1:"), std::string::npos) << bad.output;
  EXPECT_EQ(bad.manifest, crate / "Cargo.toml");

  write_text(crate / "src" / "lib.rs", "pub fn f() -> u8 { 1 }\n");
  const CargoCheckRun good =
      run_final_cargo_check(services, {(crate / "src" / "lib.rs").string()}, std::nullopt);
  EXPECT_TRUE(good.ran) << good.output;
  EXPECT_EQ(good.exit_code, 0) << good.output;
  EXPECT_FALSE(good.environment_failure);

  // Outside any crate cargo searches on its own, and finds none.
  const CargoCheckRun loose =
      run_final_cargo_check(services, {(dir.path() / "loose.rs").string()}, std::nullopt);
  EXPECT_FALSE(loose.manifest);
  EXPECT_TRUE(loose.ran) << loose.output;
  EXPECT_NE(loose.exit_code, 0);
  EXPECT_NE(loose.output.find("Cargo.toml"), std::string::npos) << loose.output;
}

TEST(FinalCargoGate, TheLatestStepPatchIsTheHeadCommitOnlyOnceTheHeadLeftItsBase) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  run_real_git(repo, {"init", "-q", "-b", "main"});
  write_text(repo / "lib.rs", "pub fn f() -> u8 { 0 }\n");
  run_real_git(repo, {"add", "-A"});
  run_real_git(repo, {"commit", "-q", "-m", "base"});
  const std::string base = run_real_git(repo, {"rev-parse", "HEAD"}).out;
  EXPECT_EQ(read_latest_step_patch(repo, base), "");
  write_text(repo / "lib.rs", "pub fn f() -> u8 { 1 }\n");
  run_real_git(repo, {"commit", "-q", "-am", "step 1"});
  const std::string patch = read_latest_step_patch(repo, base);
  EXPECT_NE(patch.find("step 1"), std::string::npos) << patch;
  EXPECT_NE(patch.find("lib.rs | 2 +-"), std::string::npos) << patch;
  EXPECT_NE(patch.find("+pub fn f() -> u8 { 1 }"), std::string::npos) << patch;
  EXPECT_EQ(read_latest_step_patch(dir.path() / "nowhere", base), "");
}

}  // namespace
}  // namespace sivo::operator_::execute
