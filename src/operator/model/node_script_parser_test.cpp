#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/code_checks/check_report.h"
#include "operator/code_checks/script_checks.h"
#include "operator/model/app_tool_services.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

struct NodeScriptParser : ::testing::Test {
  sivo::testing::TempDir dir;
  code_checks::CodeCheckServices services{ProcessEnv::instance(), node_script_parser()};
};

// The operator's next turn reads the first five errors of a broken script, each with its line.
TEST_F(NodeScriptParser, TheReportListsTheFirstFiveErrors) {
  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "let ok" + std::to_string(i) + " = 1;\nconst c" + std::to_string(i) + " = ;\n";
  const std::string report = code_checks::run_javascript_syntax_check(services, dir.write("many.js", seven));
  EXPECT_TRUE(report.starts_with("[auto-node-check] ✗ SYNTAX ERROR — fix before proceeding:\nline 2: ")) << report;
  for (int i = 1; i <= 5; ++i) {
    const std::string shown = std::to_string(2 * i) + " | const c" + std::to_string(i) + " = ;";
    EXPECT_NE(report.find("\nline " + std::to_string(2 * i) + ": "), std::string::npos) << i << "\n" << report;
    EXPECT_NE(report.find(shown), std::string::npos) << shown << "\n" << report;
  }
  EXPECT_EQ(report.find("const c6"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("\nYou MUST fix the syntax error above.")) << report;
  // The TypeScript check shows the same summary.
  const std::string typed = code_checks::run_auto_script_syntax_check(services, dir.write("many.ts", seven));
  EXPECT_TRUE(typed.starts_with("[auto-ts-check] ✗ TS/JSX SYNTAX ERROR — fix before proceeding:\nline 2: "))
      << typed;
  EXPECT_NE(typed.find("\n10 | const c5 = ;"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("const c6"), std::string::npos) << typed;
  EXPECT_EQ(code_checks::run_javascript_syntax_check(services, dir.write("ok.js", "let a = [1];\n")),
            "[auto-node-check] ✓ Syntax OK. Proceed.");
}

// A parse that gives up at its limit says nothing of the text: never "Syntax OK".
TEST_F(NodeScriptParser, AParseThatGivesUpIsNotAPass) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "const v" + std::to_string(i) + " = [1, 2, 3].map((x) => x * 2);\n";
  services.limits.script_parse = std::chrono::milliseconds(1);
  const std::string report = code_checks::run_javascript_syntax_check(services, dir.write("big.js", large));
  EXPECT_EQ(report,
            "[auto-node-check] ✗ SYNTAX ERROR — fix before proceeding:\nline 1: parser could not recover from "
            "the source syntax\nYou MUST fix the syntax error above.");
  EXPECT_TRUE(code_checks::output_reports_failure(report));
}

}  // namespace
}  // namespace sivo::operator_
