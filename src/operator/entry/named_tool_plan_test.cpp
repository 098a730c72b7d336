#include "operator/entry/named_tool_plan.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

constexpr const char* kInkscapeTask =
    "Use Inkscape on my desktop to export logo.svg as logo.png with a script";

TEST(NamedToolPlan, APlanThatGivesUpTheNamedApplicationIsToldApartFromOneThatKeepsIt) {
  const struct {
    const char* plan;
    bool abandons;
  } cases[] = {
      // Declared blocked, or a substitute that is then used.
      {"1. Inkscape is discontinued on this platform.\n2. Report that.", true},
      {"1. Check the desktop; Inkscape cannot be installed here.", true},
      {"1. Use an alternative converter instead to create logo.png.", true},
      // Conditional or negated clauses never count.
      {"1. If Inkscape cannot be run, report the blocker.\n2. Do not use a substitute tool instead.", false},
      {"1. Open Inkscape.\n2. Export logo.png from Inkscape.\n3. Verify the file.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    EXPECT_EQ(plan_abandons_named_tool(kInkscapeTask, c.plan, true), c.abandons);
  }
  // Without driving the computer, or without a named application, no plan gives anything up.
  EXPECT_FALSE(plan_abandons_named_tool(kInkscapeTask, cases[0].plan, false));
  EXPECT_FALSE(plan_abandons_named_tool("fix calc.py so the tests pass", cases[0].plan, true));
}

// Another program acted on where the request names its tool ("in GIMP") gives it up; the named
// one, and the system's helpers, do not.
TEST(NamedToolPlan, AnActionOnAnotherProgramGivesTheNamedOneUp) {
  const char* task = "Use GIMP on my desktop to crop photo.jpg in GIMP";
  EXPECT_TRUE(plan_abandons_named_tool(task, "1. Open Krita and crop photo.jpg there.", true));
  EXPECT_FALSE(plan_abandons_named_tool(task, "1. Open GIMP.\n2. Run Bash to list the files.", true));
}

TEST(NamedToolPlan, ClausesSplitAtLineBreaksFullStopsAndSemicolons) {
  EXPECT_EQ(plan_clauses("1. Open it; use it.\n\n  2.Export  "),
            (std::vector<std::string>{"1", "Open it", "use it", "2", "Export"}));
  for (const char* clause : {"", "   ", "If the tool is missing, stop", "Only after checking, run it",
                             "don't switch tools", "Keep going unless blocked"})
    EXPECT_TRUE(is_conditional_plan_clause(clause)) << clause;
  EXPECT_FALSE(is_conditional_plan_clause("Open Inkscape and export the file"));
}

}  // namespace
}  // namespace sivo::operator_
