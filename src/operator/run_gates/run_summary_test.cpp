#include "operator/run_gates/run_summary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_key_order.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"

namespace sivo::operator_::run_gates {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

RichFinalReport compose(RunSummaryInputs in) { return compose_run_summary(in, default_python_compiler()); }

std::vector<std::string> labels(const RichFinalReport& r) {
  std::vector<std::string> out;
  for (const auto& v : r.verification) out.push_back(v.label);
  return out;
}

TEST(RunSummary, NarrativeBecomesWhatChanged) {
  struct Case {
    const char* summary;
    std::vector<std::string> what_changed;
  };
  const std::string none(
      "The model did not provide a detailed narrative summary; the concrete file and verification evidence "
      "is "
      "listed below.");
  const Case cases[] = {
      {"", {none}},
      {"<tool_call>{\"name\":\"write_file\"}</tool_call>", {none}},
      {"<tool_result>\nwrote 10 bytes\n</tool_result>", {none}},
      {"### What changed\n- Added login\n### Notes\n- later", {"Added login."}},
      {"Here is the result\n- built page\ntested it", {"built page.", "tested it."}},
      {"Built the page", {"Built the page."}},
      {"- the grid plateaued (3) runs", {"the grid plateaued runs."}},
      {"- it plateaued (soon)", {"it plateaued (soon)."}},
      {"- **Bold** item!", {"Bold item!"}},
      {"MODEL_DIRECTED_BUILD_INCOMPLETE: the loop stopped", {"Build incomplete: the loop stopped."}},
      {"### Notes\n- only notes", {"See the files and checks below."}},
      {"- kept\n- visual advice that does not block", {"kept."}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compose({.summary = c.summary}).what_changed, c.what_changed) << c.summary;
}

TEST(RunSummary, StatusFollowsTheHintThenTheRunsOwnWords) {
  struct Case {
    const char* hint;
    const char* summary;
    std::vector<std::string> issues;
    const char* status;
  };
  const Case cases[] = {
      {"Needs-Input", "the build is incomplete", {}, "needs_input"},
      {"failed", "", {}, "error"},
      {nullptr, "it is partly done", {}, "partial"},
      {"done", "the page is ready", {"the button does nothing"}, "partial"},
      {"done", "the page is ready", {"Tool blocked: read_file"}, "done"},
      {"cancelled", "", {}, "partial"},
      {"completed", "", {}, "done"},
      {nullptr, "", {}, "done"},
  };
  for (const auto& c : cases) {
    RunSummaryInputs in{.summary = c.summary, .issue_lines = c.issues};
    if (c.hint) in.status_hint = c.hint;
    const RichFinalReport r = compose(in);
    EXPECT_EQ(r.status, c.status) << c.summary;
    EXPECT_EQ(r.blocker.has_value(), r.status != "done") << c.summary;
    EXPECT_EQ(r.still_needed.empty(), r.status == "done") << c.summary;
  }
}

TEST(RunSummary, IssueLinesAreDistinctAndLeadTheReport) {
  const RichFinalReport r = compose({.summary = "Built it",
                                     .issue_lines = {"The button does nothing", "  the button does NOTHING ",
                                                     "Tool blocked: read_file", "no tool was called"},
                                     .status_hint = "done"});
  EXPECT_EQ(r.status, "partial");
  ASSERT_EQ(r.verification.size(), 2u);
  EXPECT_EQ(r.verification[0].label, "Blocking issue");
  EXPECT_EQ(r.verification[0].detail, "The button does nothing");
  EXPECT_FALSE(r.verification[0].ok);
  EXPECT_EQ(r.still_needed, (std::vector<std::string>{"The button does nothing", "no tool was called"}));
  ASSERT_TRUE(r.blocker);
  EXPECT_EQ(r.blocker->summary, "The button does nothing");
  EXPECT_EQ(r.blocker->next_action, "The button does nothing");
}

TEST(RunSummary, FilesOnDiskEarnTheirChecks) {
  TempDir dir;
  const std::string stub = dir.write("site/index.html", "0123456789").string();
  const std::string page = dir.write("other/index.html", std::string(40, 'x')).string();
  const std::string empty = dir.write("empty.css", "").string();
  const std::string good_py = dir.write("tool.py", "print('hello from a small script')\n").string();
  const std::string bad_py = dir.write("bad.py", "def broken(:\n    return 1 + + +\n").string();
  const std::string folder = (dir.path() / "site").string();
  const std::string missing = (dir.path() / "gone.js").string();
  const RichFinalReport r = compose(
      {.summary = "Built it", .changed_paths = {stub, page, empty, good_py, bad_py, folder, missing}});

  ASSERT_EQ(r.files.size(), 7u);
  EXPECT_EQ(r.files[0].note, "browser UI entrypoint");
  EXPECT_EQ(r.files[2].note, "CSS stylesheet");
  EXPECT_EQ(r.files[3].note, "Python source");
  EXPECT_EQ(r.files[5].note, "changed artifact (directory)");
  EXPECT_EQ(r.files[6].note, "JavaScript source (recorded by the run)");

  // Two index.html files share one entry, passed because one of them passed.
  EXPECT_EQ(labels(r), (std::vector<std::string>{"`index.html`", "`empty.css`", "`tool.py`", "`bad.py`",
                                                 "`site`", "`gone.js`"}));
  EXPECT_TRUE(r.verification[0].ok);
  EXPECT_EQ(r.verification[0].detail, "present and non-empty (40 byte(s))");
  EXPECT_EQ(r.verification[1].detail, "present but empty");
  EXPECT_TRUE(r.verification[2].ok) << r.verification[2].detail;
  EXPECT_EQ(r.verification[2].detail, "compiles cleanly (35 byte(s))");
  EXPECT_FALSE(r.verification[3].ok);
  EXPECT_TRUE(r.verification[3].detail.starts_with("does NOT compile: ")) << r.verification[3].detail;
  EXPECT_EQ(r.verification[4].detail, "present as a directory");
  EXPECT_EQ(r.verification[5].detail, "not present on disk at report time");
  EXPECT_FALSE(r.verification[5].ok);
  // Compiling leaves no bytecode: none beside the file, none in the shared temporary folder.
  EXPECT_FALSE(fs::exists(dir.path() / "__pycache__"));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "sivo-pycache" / dir.path().relative_path()));

  const RichFinalReport alone = compose({.summary = "Built it", .changed_paths = {stub}});
  EXPECT_EQ(alone.verification[0].detail,
            "only 10 byte(s) on disk \u2014 looks like a stub, not the full deliverable");
  EXPECT_FALSE(alone.verification[0].ok);
}

TEST(RunSummary, APythonThatCannotRunOnlyChangesItsDetail) {
  TempDir dir;
  const std::string py = dir.write("tool.py", "print('hello from a small script')\n").string();
  const RichFinalReport r = compose_run_summary(
      {.summary = "Built it", .changed_paths = {py}},
      [](const std::string&) -> std::optional<PythonCompileAnswer> { return std::nullopt; });
  ASSERT_EQ(r.verification.size(), 1u);
  EXPECT_TRUE(r.verification[0].ok);
  EXPECT_EQ(r.verification[0].detail, "written (35 byte(s)); not compiled");
}

TEST(RunSummary, TheHeadlineClaimsNoCheckNothingEarned) {
  TempDir dir;
  const std::string page = dir.write("index.html", std::string(60, 'x')).string();
  const std::string missing = (dir.path() / "index2.html").string();
  struct Case {
    const char* summary;
    std::vector<std::string> changed;
    const char* hint;
    std::string headline;
  };
  const Case cases[] = {
      {"", {}, nullptr, "status: done"},
      {"", {page}, nullptr, "status: done\nfiles: index.html"},
      {"All tests passed and the page renders cleanly",
       {missing},
       nullptr,
       "status: done\nfiles: index2.html"},
      {"All tests passed and the page renders cleanly",
       {page},
       nullptr,
       "All tests passed and the page renders cleanly"},
      {"Built a counter page with one button.", {page}, nullptr, "Built a counter page with one button."},
      {"See https://example.org for the page", {page}, nullptr, "status: done\nfiles: index.html"},
      {"Built a counter page with one button.",
       {page},
       "needs_input",
       "status: needs input - the next step needs a decision\nfiles: index.html"},
      {"Built a counter page with one button.",
       {page},
       "error",
       "status: stopped on a problem - details below\nfiles: index.html"},
      {"The page is partly done, the styles are left.",
       {page},
       nullptr,
       "The page is partly done, the styles are left."},
      {"Done, the page is partial result", {page}, nullptr, "status: partly done - what is left is below"},
  };
  for (const auto& c : cases) {
    RunSummaryInputs in{.summary = c.summary, .changed_paths = c.changed};
    if (c.hint) in.status_hint = c.hint;
    EXPECT_EQ(compose(in).headline, c.headline) << c.summary;
  }
}

TEST(RunSummary, HowToUseIsSortedAndTheRequestIsOneLine) {
  const RichFinalReport r = compose(
      {.request = "## Operator request\nmake\na page " + std::string(600, 'a'),
       .summary = "Built it",
       .changed_paths = {"/w/app/index.html", "/w/app/server.js", "/w/app/package.json", "/w/app/run.py"}});
  EXPECT_EQ(
      r.how_to_use,
      (std::vector<std::string>{
          "For the backend, run `cd /w/app && npm install && PORT=3000 npm start`, then exercise the API/UI.",
          "Open `index.html` in the live preview/rarerorid, or directly from disk if it is a standalone "
          "page.",
          "Run `python run.py` to try it, or open the file above to view/edit the code."}));
  EXPECT_EQ(r.original_request.substr(0, 12), "make a page ");
  EXPECT_EQ(text::char_count(r.original_request), 500u);
  EXPECT_TRUE(r.original_request.ends_with("\u2026"));
}

TEST(RunSummary, HelpersOfTheReport) {
  EXPECT_EQ(clip_one_line("a\n\n b", 10), "a b");
  EXPECT_EQ(clip_one_line("abcdef", 4), "abc\u2026");
  EXPECT_EQ(section_heading("**What changed**"), "What changed");
  EXPECT_EQ(section_heading("## Notes"), "Notes");
  EXPECT_EQ(section_heading("Summary:"), "Summary");
  EXPECT_EQ(section_heading("- item:"), std::nullopt);
  EXPECT_EQ(section_heading("## v1.2 notes"), std::nullopt);
  EXPECT_EQ(display_name(" /a/b/page.html "), "page.html");
  EXPECT_TRUE(is_partial_worded("It did NOT CONVERGE"));
  EXPECT_FALSE(is_partial_worded("it works"));
  EXPECT_EQ(rich_final_report_json(compose({.summary = "Built it"})).dump(),
            R"({"blocker":null,"files":[],"headline":"status: done","how_to_use":[],"original_request":"",)"
            R"("status":"done","still_needed":[],"verification":[],"what_changed":["Built it."]})");
}

// Wherever the node writes a report (a stored event, the job file, a card, a socket frame), its
// keys come in the report's own order, nested entries too, also after the text is read back.
TEST(RunSummary, AWrittenReportKeepsItsKeyOrder) {
  RichFinalReport r;
  r.status = "error";
  r.headline = "status: stopped on a problem - details below";
  r.what_changed = {"Added a page."};
  r.files = {{"index.html", "browser UI entrypoint"}};
  r.verification = {{"`index.html`", false, "not present on disk at report time"}};
  r.still_needed = {"Review the error in the trace, fix the backend/tool problem, then retry the run."};
  r.blocker = RichFinalReportBlocker{"the write failed", "Resume the operator run from the recorded trace."};
  r.original_request = "make a page";
  const std::string expected =
      R"({"operator_result":{"final_report":{"status":"error","headline":"status: stopped on a problem - details )"
      R"(below","what_changed":["Added a page."],"files":[{"path":"index.html","note":"browser UI entrypoint"}],)"
      R"("verification":[{"label":"`index.html`","ok":false,"detail":"not present on disk at report time"}],)"
      R"("how_to_use":[],"still_needed":["Review the error in the trace, fix the backend/tool problem, then retry )"
      R"(the run."],"blocker":{"summary":"the write failed","next_action":"Resume the operator run from the )"
      R"(recorded trace."},"original_request":"make a page"},"status":"error"}})";
  const nlohmann::json card = {
      {"operator_result", {{"status", "error"}, {"final_report", rich_final_report_json(r)}}}};
  EXPECT_EQ(dump_json(card), expected);
  EXPECT_EQ(ordered_json_copy(card).dump(), expected);
  auto reread = parse_json(expected);
  ASSERT_TRUE(reread);
  EXPECT_EQ(dump_json(*reread), expected);
  EXPECT_EQ((*reread)["operator_result"]["final_report"]["blocker"]["summary"], "the write failed");
}

}  // namespace
}  // namespace sivo::operator_::run_gates
