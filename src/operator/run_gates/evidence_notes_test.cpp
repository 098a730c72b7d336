#include "operator/run_gates/evidence_notes.h"

#include <gtest/gtest.h>

namespace sivo::operator_::run_gates {
namespace {

TEST(EvidenceNotes, ABrowserPageThatWasNotSeenIsToldToTheModel) {
  struct Case {
    const char* results;
    bool note;
  };
  const Case cases[] = {
      {R"([browser_open] {"url":"http://x","evidence_ok":false})", true},
      {R"([browser_open] {"url":"http://x", "preview_ok" : false })", true},  // spaces around the colon
      {R"([browser_open] {"requires_followup_tool": "browser_screenshot"})", true},
      {"[browser_open] Preview   Capture\nFailed: timeout", true},
      {R"([browser_open] {"evidence_ok":true,"preview_ok":true})", false},
      {R"([read_file] {"evidence_ok":false})", false},  // no browser_open block
      {"[bash] ok\n---\n[browser_open] opened", false},
      // The marker may come from another block of the same results.
      {"[browser_open] opened\n---\n[read_file] {\"evidence_ok\":false}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_evidence_note(c.results).has_value(), c.note) << c.results;
  EXPECT_TRUE(browser_evidence_note(R"([browser_open] {"evidence_ok":false})")
                  ->starts_with("Browser visual evidence is incomplete: a browser_open result had"));
}

TEST(EvidenceNotes, ADesktopTaskIsToldToUseItsApplicationUntilItWasSeen) {
  const char* request = "Open the drawing in FreeCAD and export it as part.stl";
  const auto note = runtime_evidence_note(true, false, request);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("No runtime evidence for the named application/tool has been observed yet."));
  EXPECT_FALSE(runtime_evidence_note(true, true, request)) << "the application was seen";
  EXPECT_FALSE(runtime_evidence_note(false, false, request)) << "not a desktop task";
  EXPECT_FALSE(runtime_evidence_note(true, false, "Open FreeCAD and look at the drawing"))
      << "no output file asked for";
}

}  // namespace
}  // namespace sivo::operator_::run_gates
