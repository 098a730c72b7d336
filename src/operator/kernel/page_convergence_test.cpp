// A stalled page: when it has converged, the static-page test, putting the best copy back, and the
// closing texts of its ships.
#include "operator/kernel/page_convergence.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/kernel/best_of_n.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;

TEST(PageConvergence, TheLevelAndTheStallDecideBetweenPlateauCleanFinishAndMoreWork) {
  EXPECT_EQ(page_verification_level(false, true), 0);
  EXPECT_EQ(page_verification_level(true, false), 1);
  EXPECT_EQ(page_verification_level(true, true), 2);
  struct Case {
    bool renders_clean;
    int32_t best;
    uint32_t stalled;
    bool wrote_any;
    PageConvergence want;
  };
  const std::vector<Case> cases = {
      {true, 1, 4, true, PageConvergence::behavior_plateau},
      {true, 1, 3, true, PageConvergence::clean_finish},
      // A run that wrote nothing waits three times as long.
      {true, 1, 11, false, PageConvergence::clean_finish},
      {true, 0, 12, false, PageConvergence::behavior_plateau},
      // A verified page is never a behaviour plateau.
      {true, 2, 40, true, PageConvergence::clean_finish},
      {false, 1, 40, true, PageConvergence::clean_finish},
      {false, 0, 40, true, PageConvergence::keep_working},
      {true, -1, 1, true, PageConvergence::keep_working},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_convergence(c.renders_clean, c.best, c.stalled, 4, c.wrote_any), c.want)
        << c.renders_clean << " best=" << c.best << " stalled=" << c.stalled << " wrote=" << c.wrote_any;
}

TEST(PageConvergence, OnlyALongPageWithNothingToTryIsStatic) {
  const std::string prose(320, 'x');
  EXPECT_TRUE(is_static_page("<p>" + prose + "</p>"));
  EXPECT_FALSE(is_static_page(std::string(299, 'x')));
  EXPECT_FALSE(is_static_page(std::nullopt));
  for (const std::string marker : {"<canvas>", "<BUTTON>", "onClick=", "<a href=\"x\">", "WebGL", "<form>"})
    EXPECT_FALSE(is_static_page(prose + marker)) << marker;
}

TEST(PageConvergence, TheBestCopyIsPutBackAndSaysWhetherTheLatestEditsWereReverted) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "broken";
  EXPECT_FALSE(restore_best_copy(page));  // no copy: nothing happens
  EXPECT_EQ(read_whole_file(page), "broken");
  std::ofstream(best_copy_path(page)) << "good";
  EXPECT_TRUE(restore_best_copy(page));
  EXPECT_EQ(read_whole_file(page), "good");
  EXPECT_FALSE(fs::exists(best_copy_path(page)));
  std::ofstream(best_copy_path(page)) << "good";
  EXPECT_FALSE(restore_best_copy(page));  // the same content: copied, but nothing was reverted
  EXPECT_FALSE(fs::exists(best_copy_path(page)));
}

TEST(PageConvergence, TheShipsCloseWithWhatWasVerifiedAndWhatWasNot) {
  const PageShip still = behavior_plateau_ship("game.html", 7, false, "the score never changes");
  EXPECT_EQ(still.status, "partial");
  EXPECT_TRUE(still.text.starts_with("game.html: written, opens\npage check: did not pass - ")) << still.text;
  EXPECT_TRUE(still.text.ends_with("\nstopped: rather than loop on it")) << still.text;
  const PageShip flat = behavior_plateau_ship("about.html", 3, true, std::nullopt);
  EXPECT_EQ(flat.status, "done");
  EXPECT_EQ(flat.text,
            "render: passed after 3 step(s) - real content, no interactive behaviour to check on a "
            "static page");
  EXPECT_EQ(behavior_plateau_problem(std::nullopt, 5, false),
            "behavior / gameplay verification did not reach a verified pass after 5 plateau turns");
  EXPECT_TRUE(behavior_plateau_problem("x", 5, true).starts_with("x The most recent edits did not pass"));

  EXPECT_EQ(clean_finish_text(true, 9, "ignored", false),
            "render: passed - opens with no errors\nbehaviour: passed - re-checked on the finished "
            "version\nsteps: 9");
  EXPECT_EQ(
      clean_finish_text(false, 4, "the button does nothing", true),
      "opens cleanly after 4 step(s)\nbehaviour check: one still fails (the button does nothing)\nshipped: "
      "the best working version rather than looping on it\nreverted: the most recent edits had not passed "
      "verification and were discarded; the last verified version was kept");
  EXPECT_TRUE(blocked_count_ship_message("r").starts_with("Final verification still fails (r). Do NOT ship"));
}

}  // namespace
}  // namespace sivo::operator_::kernel
