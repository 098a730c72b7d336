#include "operator/kernel/developer_evidence.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

TEST(DeveloperEvidence, AnInspectionReportBecomesItsSectionsInOrder) {
  json report = {{"summary", "1 heading, 2 buttons"},
                 {"page_errors", json::array({"ReferenceError: menu is not defined", 42})},
                 {"console_errors", json::array()},
                 {"network_failures", json::array({std::string(400, 'x')})},
                 {"dom", {{"text_sample", "  Crumb and Crust  "}}}};
  const std::string text = developer_evidence_text(report.dump(), std::nullopt, std::nullopt);
  EXPECT_EQ(text,
            "Developer evidence from loading the page in headless Chromium:\n\n"
            "Summary: 1 heading, 2 buttons\n\n"
            "Uncaught page errors (JS exceptions):\n  - ReferenceError: menu is not defined\n  - 42\n"
            "Console errors: none\n"
            "Failed network requests:\n  - " +
                std::string(300, 'x') +
                "\n"
                "Console warnings: none\n"
                "\nVisible text sample: Crumb and Crust\n"
                "\nLight render check: PASS (page renders with no uncaught JS errors).\n");
}

TEST(DeveloperEvidence, TheHeaderTheRawTextTheFailureAndTheAdvice) {
  const std::string structural = developer_evidence_text(json{{"mode", "static_no_browser"}}.dump(),
                                                         "pageerror: x is not defined", "Bigger text.");
  EXPECT_TRUE(
      structural.starts_with("Developer evidence from a STRUCTURAL check of the file (no browser on this "
                             "device — the page was NOT rendered, so behaviour is still unproven):\n\n"))
      << structural;
  EXPECT_NE(
      structural.find("\nLight render check FAILED (this MUST be fixed before the goal is done): pageerror: "
                      "x is not defined\n"),
      std::string::npos);
  EXPECT_TRUE(
      structural.ends_with("\nVisual review of the screenshot (ADVICE - improve if it helps, but this does "
                           "NOT block completion):\nBigger text.\n"))
      << structural;
  // Twelve errors show ten lines.
  json many = {{"page_errors", json::array()}};
  for (int i = 0; i < 12; ++i) many["page_errors"].push_back("e" + std::to_string(i));
  const std::string listed = developer_evidence_text(many.dump(), std::nullopt, std::nullopt);
  EXPECT_NE(listed.find("  - e9\n"), std::string::npos);
  EXPECT_EQ(listed.find("  - e10\n"), std::string::npos);
  // An inspection that is not JSON stands as it is.
  const std::string raw =
      developer_evidence_text("Error: playwright unavailable", std::nullopt, std::nullopt);
  EXPECT_EQ(
      raw,
      "Developer evidence from loading the page in headless Chromium:\n\nError: playwright unavailable\n"
      "\nLight render check: PASS (page renders with no uncaught JS errors).\n");
}

TEST(DeveloperEvidence, TheSignatureIsTheFailuresFirstLine) {
  struct Case {
    std::string evidence, signature;
  };
  const std::vector<Case> cases = {
      {developer_evidence_text("x", "pageerror: a is not defined\nat line 3", std::nullopt),
       "pageerror: a is not defined"},
      {"... Light render check FAILED  (: \n", "light render check failed"},
      {developer_evidence_text("x", std::nullopt, std::nullopt), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_failure_signature(c.evidence), c.signature) << c.evidence;
}

TEST(DeveloperEvidence, TheInstructionAndTheBodyFitWhatWasSeen) {
  const PageFeedbackState defects{
      .page_check_failed = true,
      .behavior_failed = true,
      .signature = "I opened the finished page and found: the button does nothing"};
  EXPECT_TRUE(page_feedback_instruction(defects).starts_with("I looked at the finished page and listed"));
  // The look right after a write that found a control doing nothing is told as that look.
  const PageFeedbackState dead{
      .page_check_failed = true,
      .behavior_failed = true,
      .signature = "I opened the page and looked at it: 1 thing(s) on it do not work (button#count - ...)."};
  EXPECT_TRUE(page_feedback_instruction(dead).starts_with("I looked at the finished page and listed"));
  const PageFeedbackState behavior{
      .page_check_failed = true, .behavior_failed = true, .signature = "no moves"};
  EXPECT_TRUE(page_feedback_instruction(behavior).starts_with("The render check FAILED above"));
  EXPECT_TRUE(
      page_feedback_instruction({.behavior_unverified = true})
          .starts_with("The page renders with no console errors, but I could not try its controls yet"));
  EXPECT_TRUE(page_feedback_instruction({}).starts_with("The page now renders with NO console/page errors."));
  // A page that renders but does not work carries the behaviour paragraph; a render failure does not.
  const std::string passing = developer_evidence_text("x", std::nullopt, std::nullopt);
  EXPECT_EQ(
      page_feedback_body(passing, behavior),
      passing +
          "\n\nBehavior/play verification FAILED (the page renders but does not actually work):\nno moves");
  const std::string failing = developer_evidence_text("x", "boom", std::nullopt);
  EXPECT_EQ(page_feedback_body(failing, {.page_check_failed = true, .signature = "boom"}), failing);
}

TEST(DeveloperEvidence, TheSameErrorEscalatesAtThreeAndStopsAtFive) {
  EXPECT_FALSE(same_error_escalation("pageerror: a is not defined", 2).has_value());
  const auto third = same_error_escalation("pageerror: a is not defined", 3);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(
      third->starts_with("The same error \"pageerror: a is not defined\" has repeated 3 times - retrying "
                         "the same fix will NOT work. This is a reference to an undefined name."))
      << *third;
  const auto fifth = same_error_escalation("TypeError: Cannot read properties of null", 5);
  ASSERT_TRUE(fifth.has_value());
  EXPECT_TRUE(
      fifth->starts_with("STOP - the same error has persisted 5 times and your fixes are not working. This "
                         "is reading a property of null"))
      << *fifth;
  EXPECT_NE(
      fifth->find("DELETE the feature/code causing \"TypeError: Cannot read properties of null\" entirely"),
      std::string::npos);
  // No known explanation inserts nothing.
  const auto plain = same_error_escalation("the score never changes", 4);
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("NOT work. Do something DIFFERENT now"), std::string::npos) << *plain;
}

TEST(DeveloperEvidence, TheBackendsReportBecomesOneOfThreeTexts) {
  struct Case {
    BackendEvidence report;
    std::string text, signature;
  };
  const std::vector<Case> cases = {
      {{.ran = false, .ok = true, .detail = "entry has no server .listen(); skipped run-check"},
       "Backend developer check: no runnable server detected yet (need a file with `app.listen(...)` or "
       "`http.createServer`). Write the server file + package.json; it will then be booted on a free port "
       "and its routes curled automatically.",
       ""},
      {{.ran = true, .ok = true, .detail = "backend boots + answers: GET /api/items -> HTTP 200"},
       "Backend developer check: backend boots + answers: GET /api/items -> HTTP 200. The full stack RUNS. "
       "If "
       "the goal is met, call task_complete.",
       ""},
      {{.ran = true, .ok = false, .detail = "server crashed on startup: Error: boom\n    at server.js:3"},
       "Backend developer check FAILED: server crashed on startup: Error: boom\n    at server.js:3\nFix the "
       "server with write_file/str_replace so it boots and answers HTTP. Do NOT call task_complete until it "
       "runs.",
       "server crashed on startup: Error: boom"},
      {{.ran = true, .ok = false, .detail = "  "},
       "Backend developer check FAILED:   \nFix the server with write_file/str_replace so it boots and "
       "answers "
       "HTTP. Do NOT call task_complete until it runs.",
       "backend check failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend_evidence_text(c.report), c.text) << c.report.detail;
    EXPECT_EQ(backend_failure_signature(c.report), c.signature) << c.report.detail;
  }
}

}  // namespace
}  // namespace sivo::operator_::kernel
