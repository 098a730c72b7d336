#include "operator/verify/gameplay_verifier.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/verify/file_evidence.h"

namespace sivo::operator_::verify {
namespace {

using nlohmann::json;

ProcessOutcome printed(const std::string& out, const std::string& err = "") {
  ProcessOutcome o;
  o.exit_code = 0;
  o.out = out;
  o.err = err;
  return o;
}

TEST(GameplayVerdicts, TheReportDecidesPassFailOrNotJudged) {
  struct Case {
    const char* name;
    ProcessOutcome ran;
    bool passed, not_judged;
    std::string text_start;
  };
  const std::vector<Case> cases = {
      {"playable",
       printed("noise\n" +
               json{{"ok", true},
                    {"observed_interaction", true},
                    {"errors", json::array()},
                    {"detail", "playable (x)"}}
                   .dump() +
               "\n"),
       true, false, "playable (x)"},
      {"errors make no pass",
       printed(json{{"ok", true},
                    {"observed_interaction", true},
                    {"errors", json::array({{{"kind", "pageerror"}}})},
                    {"detail", "p"}}
                   .dump()),
       false, false, "p"},
      {"no interaction makes no pass",
       printed(json{{"ok", true}, {"observed_interaction", false}, {"detail", "p"}}.dump()), false, false,
       "p"},
      {"a failure carries its profile",
       printed(json{{"ok", false},
                    {"detail", " instant_terminal: severity=hard "},
                    {"idle_d", 0.0001},
                    {"move_d", 0.5},
                    {"canvas_distinct", 3}}
                   .dump()),
       false, false, "instant_terminal: severity=hard; profile(idle=none, move=clear,"},
      {"infra error is not judged",
       printed(json{{"ok", false}, {"infra_error", true}, {"detail", "verifier_error: boom"}}.dump()), false,
       true, "verifier_error: boom"},
      {"unparseable", printed("not json", "trace"), false, true, "gameplay verifier unparseable: "},
  };
  for (const auto& c : cases) {
    const GameplayVerdict v = gameplay_verdict_from_output(c.ran);
    EXPECT_EQ(v.passed(), c.passed) << c.name;
    EXPECT_EQ(v.not_judged(), c.not_judged) << c.name;
    EXPECT_TRUE(v.detail.starts_with(c.text_start)) << c.name << ": " << v.detail;
    EXPECT_EQ(gameplay_failure_text(v).has_value(), !c.passed && !c.not_judged) << c.name;
  }
  ProcessOutcome timed = printed("");
  timed.timed_out = true;
  EXPECT_TRUE(gameplay_verdict_from_output(timed).not_judged());
  ProcessOutcome cancelled = printed("");
  cancelled.cancelled = true;
  EXPECT_TRUE(gameplay_verdict_from_output(cancelled).not_judged());
  const GameplayVerdict unparsed = gameplay_verdict_from_output(printed("not json", "trace"));
  EXPECT_NE(unparsed.detail.find("; stdout/stderr: not json trace"), std::string::npos) << unparsed.detail;
}

TEST(GameplayVerdicts, TheProfileGradesEveryMeasure) {
  const json report = {{"idle_d", 0.0004},           {"move_d", 0.001},
                       {"attack_idle_d", 0.01},      {"atk_d", 0.3},
                       {"canvas_distinct", 1},       {"input_outcome_diverged", true},
                       {"canvas_non_blank", false},  {"sustained_motion_frames", 4},
                       {"time_to_terminal_ms", 350}, {"sustained_instant_terminal", true}};
  const std::string line = gameplay_profile_line(report);
  for (const char* part : {"profile(idle=none, move=trace, attack_idle=small, atk=clear, canvas_idle=na",
                           "input_outcome_diverged=true, input_state_changed=na, canvas_distinct=blank:1",
                           "canvas_nonblank=false", "sustained_frames=4", "sustained_instant_terminal=true",
                           "static_ms=na, terminal_ms=350)"})
    EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
  EXPECT_NE(gameplay_profile_line(json{{"canvas_distinct", 3}}).find("canvas_distinct=sparse:3"),
            std::string::npos);
  EXPECT_NE(gameplay_profile_line(json{{"canvas_distinct", 9}}).find("canvas_distinct=varied:9"),
            std::string::npos);
}

TEST(GameplayVerdicts, TheRecordNormalizesThePathAndFillsMissingFields) {
  EXPECT_FALSE(record_gameplay_result("", json::object()));
  const auto record = record_gameplay_result(
      "/tmp/a/../b/game.html",
      json{{"ok", false}, {"detail", "x"}, {"move_d", 0.2}, {"time_to_static_ms", 700}});
  ASSERT_TRUE(record);
  const json& r = (*record)["result"];
  EXPECT_EQ((*record)["tool"], "gameplay_verifier");
  EXPECT_EQ(r["artifact"], "/tmp/b/game.html");
  EXPECT_EQ(r["text"], "gameplay verifier failed: x");
  EXPECT_EQ(r["observed_interaction"], false);
  EXPECT_EQ(r["infra_error"], false);
  EXPECT_EQ(r["move_d"], 0.2);
  EXPECT_TRUE(r["idle_d"].is_null());
  EXPECT_EQ(r["time_to_static_ms"], 700);
  EXPECT_FALSE(r.contains("sustained_pair_diffs"));
  const auto passed = record_gameplay_result("/tmp/g.html", json{{"ok", true}});
  EXPECT_EQ((*passed)["result"]["detail"], "gameplay verifier passed");
}

// The run's panel gets each record as a tool result of the gameplay phase.
TEST(GameplayVerdicts, TheRecordGoesToThePanelAsAGameplayToolResult) {
  const auto record = record_gameplay_result("/tmp/g.html", json{{"ok", false}, {"detail", "canvas_blank"}});
  ASSERT_TRUE(record);
  const json event = gameplay_record_event(*record);
  EXPECT_EQ(event["type"], "tool_result");
  EXPECT_EQ(event["tool"], "gameplay_verifier");
  EXPECT_EQ(event["phase"], "gameplay_verification");
  EXPECT_EQ(event["result"], (*record)["result"]);
  EXPECT_EQ(event["result"]["text"], "gameplay verifier failed: canvas_blank");
  EXPECT_FALSE(event.contains("exit_code")) << "a record without a probe's exit status names none";
}

// A report the probe printed carries the probe's exit status to the panel event; a probe that
// printed nothing readable has none to give.
TEST(GameplayVerdicts, ThePrintedReportsExitStatusGoesWithItsEvent) {
  struct Case {
    const char* name;
    ProcessOutcome ran;
    std::optional<int> exit_code;
  };
  ProcessOutcome failed_after_printing = printed(json{{"ok", false}, {"detail", "canvas_blank"}}.dump());
  failed_after_printing.exit_code = 3;
  ProcessOutcome timed_out;
  timed_out.timed_out = true;
  const Case cases[] = {
      {"clean exit", printed(json{{"ok", true}, {"detail", "playable"}}.dump()), 0},
      {"exit 3 after the report", failed_after_printing, 3},
      {"unparseable", printed("Traceback"), std::nullopt},
      {"timed out", timed_out, std::nullopt},
  };
  for (const auto& c : cases) {
    const GameplayVerdict verdict = gameplay_verdict_from_output(c.ran);
    EXPECT_EQ(verdict.exit_code, c.exit_code) << c.name;
  }
  auto record = record_gameplay_result("/tmp/g.html", json{{"ok", false}, {"detail", "canvas_blank"}});
  ASSERT_TRUE(record);
  (*record)["exit_code"] = 3;
  EXPECT_EQ(gameplay_record_event(*record)["exit_code"], 3);
}

// Each evidence file of a report is receipted with what a reader can check later: whether it is
// there, its size and its digest.
TEST(GameplayVerdicts, TheRecordReceiptsEachEvidenceFile) {
  sivo::testing::TempDir dir;
  const auto shot = dir.write("g.gameplay-1-before.png", "abc");
  const auto empty = dir.write("g.gameplay-1-errors.json", "");
  const auto record = record_gameplay_result(dir.path() / "g.html",
                                             json{{"ok", true},
                                                  {"evidence",
                                                   {{"report_json", (dir.path() / "missing.json").string()},
                                                    {"before_screenshot", shot.string()},
                                                    {"runtime_errors_json", "  " + empty.string() + " "},
                                                    {"idle_screenshot", 7}}}});
  ASSERT_TRUE(record);
  const json& receipts = (*record)["result"]["file_receipts"];
  ASSERT_EQ(receipts.size(), 3u) << receipts;
  EXPECT_EQ(receipts[0]["key"], "before_screenshot");
  EXPECT_EQ(receipts[0]["file"],
            (json{{"exists", true},
                  {"path", shot.string()},
                  {"size_bytes", 3},
                  {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}));
  EXPECT_EQ(receipts[1]["key"], "report_json");
  EXPECT_EQ(receipts[1]["file"]["exists"], false);
  EXPECT_EQ(receipts[1]["file"]["sha256"], "");
  EXPECT_EQ(receipts[2]["key"], "runtime_errors_json");
  EXPECT_EQ(receipts[2]["file"]["path"], empty.string()) << "the path is trimmed";
  EXPECT_EQ(receipts[2]["file"]["sha256"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_EQ(file_evidence_json(" "),
            (json{{"exists", false}, {"path", ""}, {"size_bytes", 0}, {"sha256", ""}}));
  const json folder = file_evidence_json(dir.path().string());
  EXPECT_EQ(folder["exists"], true);
  EXPECT_EQ(folder["sha256"], "");
}

}  // namespace
}  // namespace sivo::operator_::verify
