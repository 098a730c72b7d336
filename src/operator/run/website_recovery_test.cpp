// When a run recovers the one web page it was asked for on the light path, and what the recovery
// leaves of the run's summary, status and issue lines.
#include "operator/run/website_recovery.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(WebsiteRecovery, ItRunsOnlyForAMissingNewPageOfAWebPageRequest) {
  sivo::testing::TempDir dir;
  const fs::path missing_page = dir.path() / "site.html";
  const fs::path present_page = dir.write("there.html", "<html></html>");
  const fs::path missing_code = dir.path() / "calc.py";
  constexpr const char* kPageTask = "make a web page saved as site.html";
  struct Case {
    const char* name;
    std::string task;
    std::vector<std::string> named;
    std::vector<fs::path> outputs;
    std::string status = "done";
    bool edits = false;
    bool was_present = false;
    bool due;
  };
  const std::vector<Case> cases = {
      {.name = "missing page of a page request",
       .task = kPageTask,
       .named = {"site.html"},
       .outputs = {missing_page},
       .due = true},
      {.name = "a page in a repository the run left done",
       .task = "In this repository create a web page docs/site.html about the adder",
       .named = {"docs/site.html"},
       .outputs = {dir.path() / "worktree" / "docs" / "site.html"},
       .due = true},
      {.name = "the count check already reported the page missing",
       .task = kPageTask,
       .named = {"site.html"},
       .outputs = {missing_page},
       .status = "error",
       .due = false},
      {.name = "the run asks the person",
       .task = kPageTask,
       .named = {"site.html"},
       .outputs = {missing_page},
       .status = "needs-input",
       .due = false},
      {.name = "the page is there",
       .task = kPageTask,
       .named = {"there.html"},
       .outputs = {present_page},
       .due = false},
      {.name = "no web page words",
       .task = "make a file saved as site.html",
       .named = {"site.html"},
       .outputs = {missing_page},
       .due = false},
      {.name = "two outputs",
       .task = "make a web page saved as site.html with style.css",
       .named = {"site.html", "style.css"},
       .outputs = {missing_page, dir.path() / "style.css"},
       .due = false},
      {.name = "not an HTML file",
       .task = "a website backend in calc.py",
       .named = {"calc.py"},
       .outputs = {missing_code},
       .due = false},
      {.name = "an edit of existing outputs",
       .task = kPageTask,
       .named = {"site.html"},
       .outputs = {missing_page},
       .edits = true,
       .due = false},
      {.name = "the person had the page when the run began",
       .task = kPageTask,
       .named = {"site.html"},
       .outputs = {missing_page},
       .was_present = true,
       .due = false},
      {.name = "a fix request naming a file as context",
       .task = "the website test tests/test_site.py fails; fix site.html",
       .named = {"site.html"},
       .outputs = {missing_page},
       .due = false},
  };
  for (const Case& c : cases) {
    DispatchFacts facts;
    facts.named_outputs = c.named;
    facts.edits_existing_output = c.edits;
    if (c.was_present) facts.output_snapshots[c.named.front()] = FileStamp{.present = true};
    const WebsiteRecoveryInput in{.task = c.task, .facts = &facts, .outputs = &c.outputs, .status = c.status};
    const std::optional<fs::path> target = website_recovery_target(in);
    EXPECT_EQ(target.has_value(), c.due) << c.name;
    if (target) {
      EXPECT_EQ(*target, c.outputs.front()) << c.name;
    }
  }
}

TEST(WebsiteRecovery, TheRecoveredPageIsTheRunsAnswerAndMendsItsFailures) {
  PipelineState st{.summary = "I looked at the project.",
                   .final_status = "error",
                   .issues = {"Execute phase error: the lane closed",
                              "Task incomplete: expected 1 named output(s), found 0.",
                              "Task incomplete: required literal text missing from outputs: Hi.",
                              "Mutation progress guard: no write in 4 turns"},
                   .files_changed = {"/w/notes.md", "/w/site.html"}};
  apply_website_recovery(st, "Created a complete single-file website at /w/site.html (900 bytes).",
                         {"/w/site.html", "/w/site.html.shot.png"});
  EXPECT_EQ(st.summary,
            "Created a complete single-file website at /w/site.html (900 bytes).\n\nContinued with a lighter "
            "recovery pass after the first execution path stalled.");
  EXPECT_EQ(st.final_status, "done");
  EXPECT_EQ(st.issues,
            (std::vector<std::string>{"Mutation progress guard: no write in 4 turns",
                                      "Continued with a lighter single-file website recovery path."}));
  EXPECT_EQ(st.files_changed,
            (std::vector<std::string>{"/w/notes.md", "/w/site.html", "/w/site.html.shot.png"}));
}

}  // namespace
}  // namespace sivo::operator_
