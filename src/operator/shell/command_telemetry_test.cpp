#include "operator/shell/command_telemetry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(CommandTelemetry, ExtractsVerificationCommands) {
  struct Case {
    const char* command;
    const char* folder;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"cd app && pytest -q", "/home/ann", {"pytest -q"}},
      {"pytest /home/ann/tests", "/home/ann", {"pytest tests"}},
      {"pytest /opt/x", "/home/ann", {}},
      {"FOO=1 npm test", "/w", {"npm test"}},
      {"npm install", "/w", {}},
      {"cargo fmt", "/w", {}},
      {"./run_tests.sh", "/w", {"./run_tests.sh"}},
      {"pytest | tee log", "/w", {}},
      {"python -m py_compile x.py", "/w", {}},
      {"make; make\ncargo test && go vet ./...", "/w", {"make", "cargo test", "go vet ./..."}},
      {"cd '/w' && {\ncd '/w' && ( python3 -m pytest -q )\n}", "/w", {"python3 -m pytest -q"}},
      {"(make) | tee log", "/w", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_verification_commands(c.command, c.folder), c.found) << c.command;
}

TEST(CommandTelemetry, RunKeepsTheNewestFour) {
  VerifiedCommands verified;
  for (const char* c : {"make", "pytest", "npm test", "cargo test", "go test ./..."}) verified.record(c);
  EXPECT_EQ(verified.snapshot(),
            (std::vector<std::string>{"pytest", "npm test", "cargo test", "go test ./..."}));
  verified.record(" pytest ");
  EXPECT_EQ(verified.snapshot(),
            (std::vector<std::string>{"npm test", "cargo test", "go test ./...", "pytest"}));
  verified.record("   ");
  EXPECT_EQ(verified.snapshot().size(), 4u);
}

TEST(CommandTelemetry, HintsFitTheFolder) {
  sivo::testing::TempDir dir;
  EXPECT_EQ(prior_experience_hint({"cargo test"}, {}, dir.path()), "");
  EXPECT_EQ(prior_experience_hint({"ruff check .", "make"}, {"ruff check ."}, dir.path()), "");
  std::ofstream(dir.path() / "Makefile") << "all:\n";
  fs::create_directories(dir.path() / "pkg");
  std::ofstream(dir.path() / "pkg" / "test_x.py") << "";
  EXPECT_EQ(
      prior_experience_hint({"ruff check .", "make", "python -m pytest -q"}, {}, dir.path()),
      "\n[prior-experience] In earlier attempts at this task class these commands completed green (THIS "
      "workspace may differ - check its docs/README for the local equivalent): `ruff check .`, `make`, "
      "`python -m pytest -q`");
}

}  // namespace
}  // namespace sivo::operator_
