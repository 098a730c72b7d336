#include "operator/run_gates/rich_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::run_gates {
namespace {

using sivo::testing::TempDir;

RichFinalReport report_with(std::string status) {
  RichFinalReport r;
  r.status = std::move(status);
  r.headline = "Built the landing page with its signup form";
  r.what_changed = {"Added the signup form."};
  r.files = {{"site/index.html", "Landing page."}};
  r.verification = {{"`index.html`", true, "present and non-empty (900 byte(s))..."}};
  r.how_to_use = {
      "Open `index.html` in the live preview/rarerorid, or directly from disk if it is a standalone page.",
      "Run `python tool.py` to try it."};
  return r;
}

TEST(RichReply, ACleanFinishIsTheHeadlineAndTheFirstWayToUseIt) {
  EXPECT_EQ(
      render_rich_reply(report_with("done")),
      "Built the landing page with its signup form\n\nOpen `index.html` in the live preview/rarerorid, or "
      "directly from disk if it is a standalone page.");
  RichFinalReport bare = report_with("done");
  bare.how_to_use.clear();
  EXPECT_EQ(render_rich_reply(bare), "Built the landing page with its signup form");
}

TEST(RichReply, AnUnfinishedRunListsEverySection) {
  RichFinalReport r = report_with("partial");
  r.verification.push_back(
      {"Not fully verified", false, "The run stopped before a full end-to-end verification."});
  r.still_needed = {"Resume the run."};
  r.blocker = RichFinalReportBlocker{"stopped", "Resume the run."};
  EXPECT_EQ(
      render_rich_reply(r),
      "Built the landing page with its signup form\n\n"
      "**What changed**\n- Added the signup form.\n\n"
      "**Files**\n- `site/index.html` \u2014 Landing page.\n\n"
      "**Verification**\n"
      "- \u2713 `index.html` \u2014 present and non-empty (900 byte(s))\n"
      "- \u2717 Not fully verified \u2014 The run stopped before a full end-to-end verification\n\n"
      "**How to use/check it**\n"
      "- Open `index.html` in the live preview/rarerorid, or directly from disk if it is a standalone page.\n"
      "- Run `python tool.py` to try it.\n\n"
      "**Still needed**\n- Resume the run.\n");
}

TEST(RichReply, ARunThatChangedNothingSaysSoAndShowsNoChanges) {
  RichFinalReport r = report_with("done");
  r.files.clear();
  r.verification.clear();
  r.how_to_use.clear();
  EXPECT_EQ(render_rich_reply(r),
            "Built the landing page with its signup form\n\n"
            "Nothing on the machine was created or changed by this run.\n\n"
            "\n**Verification**\n- No earned verification checks were recorded.\n");
  EXPECT_EQ(tidy_detail_text("  opens in the browser...  "), "opens in the browser");
}

// The reply composed from a run keeps its report under the reply's own text, and is none with the
// reports switched off.
TEST(RichReply, TheComposedReplyKeepsItsReportUnderItsText) {
  TempDir dir;
  const std::string page = dir.write("index.html", "<!doctype html><button>Count</button>").string();
  const RunSummaryInputs in{.request = "review the page and test its button",
                            .summary = "Checked the counter.",
                            .changed_paths = {page},
                            .issue_lines = {"the button never counts"},
                            .evidence_paths = {page},
                            .status_hint = std::nullopt};
  FinalReportShelf reports(4);
  const std::optional<std::string> reply =
      compose_rich_reply(in, default_python_compiler(), MapEnv{}, &reports, 2);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("**Still needed**\n- the button never counts\n"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("- \u2717 Blocking issue \u2014 the button never counts\n"), std::string::npos)
      << *reply;
  const std::optional<nlohmann::json> kept = reports.get(2, *reply);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value("status", ""), "partial");
  EXPECT_FALSE(reports.get(kOwnerAccountId, *reply)) << "kept for its own account only";
  EXPECT_FALSE(compose_rich_reply(in, default_python_compiler(),
                                  MapEnv{{"SIVO_OPERATOR_RICH_FINAL_REPORT", "false"}}));
}

}  // namespace
}  // namespace sivo::operator_::run_gates
