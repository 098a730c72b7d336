#include "operator/verify/walkthrough_report.h"

#include <gtest/gtest.h>

namespace sivo::operator_::verify {
namespace {

TEST(WalkthroughReports, FindingsDecodeFromObjectsOrArraysAndBadOnesAreNamed) {
  auto ok = decode_walkthrough_report(
      R"({"ok":true,"findings":[{"control":"button Menu","observed":"o","verdict":"works","intent":"i","x":1},)"
      R"(["a #pricing","href #pricing has no matching section or named target","incomplete-target"]],)"
      R"("screenshot_path":"/p.png"})");
  ASSERT_TRUE(std::holds_alternative<WalkthroughReport>(ok)) << std::get<std::string>(ok);
  const auto& report = std::get<WalkthroughReport>(ok);
  ASSERT_EQ(report.findings.size(), 2u);
  EXPECT_EQ(report.findings[0].intent, "i");
  EXPECT_EQ(report.findings[1].verdict, "incomplete-target");
  EXPECT_FALSE(report.findings[1].intent);
  EXPECT_EQ(report.screenshot_path, "/p.png");
  EXPECT_TRUE(std::get<WalkthroughReport>(decode_walkthrough_report(R"({"ok":true})")).findings.empty());

  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"findings":[],"findings":[]})", "duplicate field `findings`"},
      {R"({"findings":[{"control":"b","observed":"o","verdict":"broken"}]})",
       "unknown variant `broken`, expected one of `works`, `dead`, `incomplete-target`"},
      {R"({"findings":[["b","o"]]})", "invalid length 2, expected 3 or 4 elements"},
      {R"({"findings":[{"control":"b","verdict":"dead"}]})", "missing field `observed`"},
  };
  for (const auto& c : bad) {
    auto got = decode_walkthrough_report(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
    EXPECT_EQ(std::get<std::string>(got), c.error);
  }
}

TEST(WalkthroughReports, ADeadControlThatWorksElsewhereUnderItsLabelIsDropped) {
  WalkthroughReport report;
  report.findings = {
      {"button Menu", "changed", "works", std::nullopt},
      {"button   Menu", "nothing", "dead", std::nullopt},
      {"button Buy", "nothing", "dead", "Move the user to a real next step instead of doing nothing."}};
  const auto working = working_labels(report);
  EXPECT_EQ(working, std::vector<std::string>{"button Menu"});
  EXPECT_TRUE(keep_reconciled_finding(working, report.findings[0]));
  EXPECT_FALSE(keep_reconciled_finding(working, report.findings[1]));
  EXPECT_TRUE(keep_reconciled_finding(working, report.findings[2]));
  EXPECT_EQ(walkthrough_repair_lines(report),
            "- control: `button Buy`\n  verdict: dead\n  observed: nothing\n  likely intent: Move the user "
            "to a real "
            "next step instead of doing nothing.\n");
  report.findings.pop_back();
  EXPECT_EQ(walkthrough_repair_lines(report), "");
}

}  // namespace
}  // namespace sivo::operator_::verify
