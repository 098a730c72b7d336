#include "operator/kernel/convergence_steer.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

TEST(ConvergenceSteer, TheSuggestedPathIsNamedOnlyWhenItIsTheRunsOrTheGoals) {
  const std::vector<std::string> written = {"/work/site/index.html", "/work/site/app.js"};
  const std::string goal = "make a page index.html with its styles in style.css";
  struct Case {
    std::optional<std::string> path;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"/work/site/index.html",
       "STEER (from the build watchdog): Fix the loop. REQUIRED next tool: write_file on "
       "/work/site/index.html."},
      {"src/app.js",
       "STEER (from the build watchdog): Fix the loop. REQUIRED next tool: write_file on src/app.js."},
      {"style.css",
       "STEER (from the build watchdog): Fix the loop. REQUIRED next tool: write_file on style.css."},
      {"/etc/passwd", "STEER (from the build watchdog): Fix the loop. REQUIRED next tool: write_file."},
      {std::nullopt, "STEER (from the build watchdog): Fix the loop. REQUIRED next tool: write_file."},
  };
  for (const auto& c : cases) {
    const auto steer = convergence_steer(
        SteerSuggestion{.name = "write_file", .path = c.path, .say = "Fix the loop."}, written, goal);
    ASSERT_TRUE(steer.has_value());
    EXPECT_EQ(steer->forced_tool, "write_file");
    EXPECT_EQ(steer->line, c.line) << c.path.value_or("<none>");
  }
}

TEST(ConvergenceSteer, NoSuggestionAddsNothing) {
  EXPECT_FALSE(convergence_steer(std::nullopt, {}, "goal").has_value());
  EXPECT_FALSE(convergence_steer(SteerSuggestion{.name = ""}, {}, "goal").has_value());
}

}  // namespace
}  // namespace sivo::operator_::kernel
