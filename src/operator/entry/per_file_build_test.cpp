// The per-file build's texts: what the request says of each file, the nested run's task, its
// failure line, and how the loop's tally ends the run.
#include "operator/entry/per_file_build.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "operator/text/request/words.h"

namespace sivo::operator_ {
namespace {

TEST(PerFileBuild, EachFileIsDescribedByTheClauseThatMentionsIt) {
  constexpr const char* kRequest = "create models.py with a User class, and app.py with the routes";
  constexpr const char* kPage = "Make a page index.html with its script in app.js: a button that counts. Thanks.";
  constexpr const char* kPageClause = "Make a page index.html with its script in app.js: a button that counts";
  struct Case {
    std::string request;
    std::string file;
    std::string description;
  };
  const Case cases[] = {
      {kRequest, "app.py", "app.py with the routes"},
      {kRequest, "models.py", "create models.py with a User class"},
      // A path the request does not hold is found by its file name.
      {kRequest, "/work/site/app.py", "app.py with the routes"},
      // A colon opens a clause but does not close one.
      {"Write notes.md: the agenda; then todo.md", "notes.md", "Write notes.md: the agenda"},
      {"Write notes.md: the agenda; then todo.md", "todo.md", "then todo.md"},
      {"Line one\n  and guide.md for new staff\nLine three", "guide.md", "guide.md for new staff"},
      {kRequest, "README.md", ""},
      // The dot in a file name ends no clause; a sentence's stop does.
      {kPage, "index.html", kPageClause},
      {kPage, "app.js", kPageClause},
      {"Write a.md. Then b.md.", "a.md", "Write a.md"},
      {"Write a.md. Then b.md.", "b.md", "Then b.md"},
      // The next file of a list has a clause of its own.
      {"Write notes: a.md, b.md and c.md.", "b.md", "b.md"},
      {"Write notes: a.md, b.md and c.md.", "c.md", "c.md"},
      {"create a.md " + std::string(300, 'x'), "a.md", "create a.md " + std::string(188, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(planned_file_description(c.request, c.file), c.description) << c.file;
}

TEST(PerFileBuild, TheNestedTaskIsMarkedSingleFileAndNamesOnlyItsFile) {
  EXPECT_EQ(
      single_file_task("create models.py with a User class, and app.py with the routes", "app.py"),
      "[sivo-single-file] Create the file app.py - app.py with the routes. It is one file of a larger "
      "project; "
      "the other files are created in separate steps, so write ONLY app.py now (it may import or reference "
      "the others by name). Then stop.");
  EXPECT_TRUE(single_file_task("make the docs", "/w/guide.md")
                  .starts_with("[sivo-single-file] Create the file /w/guide.md. It is one file"));
}

TEST(PerFileBuild, TheNestedTaskCarriesTheFilesMadeBeforeItOutsideTheRequest) {
  const std::string script = "document.getElementById(\"add\").onclick = () => {};\n";
  const std::string task = single_file_task("Make index.html with its script in app.js.", "index.html",
                                            {{.name = "app.js", .text = script}});
  // The model reads the script's ids; the request's readers never see its text.
  EXPECT_NE(task.find("app.js (made already, as it is now):\n```\n" + script + "```"), std::string::npos)
      << task;
  EXPECT_EQ(extract_core_request(task).find("getElementById"), std::string::npos) << extract_core_request(task);
  EXPECT_TRUE(extract_core_request(task).ends_with("write ONLY index.html now (it may import or reference the "
                                                   "others by name). Then stop."));
  // Each file is cut, and all of them together.
  const std::string big(7000, 'x');
  const std::string many = single_file_task("Make d.js.", "d.js",
                                            {{.name = "a.js", .text = big}, {.name = "b.js", .text = big},
                                             {.name = "c.js", .text = big}});
  EXPECT_EQ(many.find(std::string(6001, 'x')), std::string::npos);
  EXPECT_NE(many.find(std::string(6000, 'x')), std::string::npos);
  EXPECT_EQ(std::ranges::count(many, 'x'), 12000);
  EXPECT_EQ(many.find("c.js (made already"), std::string::npos) << "no room was left for the third";
  EXPECT_EQ(single_file_task("Make d.js.", "d.js").find("[Files made"), std::string::npos);
}

TEST(PerFileBuild, AFailedNestedRunIsOneLineOfItsStatusAndSummary) {
  EXPECT_EQ(sub_run_failure_line("a.md", "error", ""), "a.md: sub-run ended with status error");
  EXPECT_EQ(sub_run_failure_line("a.md", "incomplete", "  no file\n\nwas   written "),
            "a.md: sub-run ended with status incomplete - no file was written");
  const std::string line = sub_run_failure_line("a.md", "error", std::string(500, 'y'));
  EXPECT_EQ(line, "a.md: sub-run ended with status error - " + std::string(240, 'y'));
}

TEST(PerFileBuild, TheTallyEndsTheRun) {
  const std::vector<std::string> planned = {"a.md", "b.md", "c.md"};
  struct Case {
    const char* what;
    PerFileTally tally;
    std::string status;
    std::string summary;
    uint32_t iterations;
  };
  const Case cases[] = {
      {"all made",
       {.planned = planned, .built = planned, .iterations = 6},
       "done",
       "Created 3 files, one at a time.",
       6},
      {"one missing after a failure",
       {.planned = planned,
        .built = {"a.md", "c.md"},
        .failures = {"b.md: sub-run ended with status error"},
        .missing = {"b.md"},
        .iterations = 2},
       "error",
       "Created 2 of 3 files; still missing or empty: b.md. The work so far is preserved.\nSub-run "
       "failures:\n"
       "b.md: sub-run ended with status error",
       2},
      {"two missing, no failure line",
       {.planned = planned, .built = {"a.md"}, .missing = {"b.md", "c.md"}},
       "error",
       "Created 1 of 3 files; still missing or empty: b.md, c.md. The work so far is preserved.",
       1},
      {"all there, one failed",
       {.planned = planned, .built = planned, .failures = {"c.md: sub-run ended with status incomplete - x"}},
       "error",
       "created: the requested files\nsub-runs: at least one reported a failure, so the whole task is not "
       "complete\nfix or review needed:\nc.md: sub-run ended with status incomplete - x",
       1},
      {"cancelled",
       {.planned = planned,
        .built = {"a.md"},
        .missing = {"b.md", "c.md"},
        .iterations = 1,
        .cancelled = true},
       "cancelled",
       "Cancelled after 1 of 3 files; the work so far is preserved.",
       1},
      {"the total limit ran out after the first file",
       {.planned = planned,
        .built = {"a.md"},
        .missing = {"b.md", "c.md"},
        .iterations = 2,
        .out_of_time_secs = 270,
        .model = "small.gguf"},
       "incomplete",
       "Stopped at the 270s total-runtime limit, counted from the request: made a.md; not made: b.md, c.md. "
       "Nothing is claimed done. small.gguf could not finish this here; a larger model may.",
       2},
      {"the total limit ran out before any file",
       {.planned = {"app.js", "/home/p/Sivo/Page Indexhtml/index.html"},
        .missing = {"app.js", "/home/p/Sivo/Page Indexhtml/index.html"},
        .out_of_time_secs = 270,
        .model = "small.gguf"},
       "incomplete",
       "Stopped at the 270s total-runtime limit, counted from the request: made none of the files; not made: "
       "app.js, index.html. Nothing is claimed done. small.gguf could not finish this here; a larger model "
       "may.",
       1},
      // Every file there when the limit ran out: the build is judged as any other.
      {"the limit ran out with every file made",
       {.planned = planned, .built = planned, .out_of_time_secs = 270, .model = "small.gguf"},
       "done",
       "Created 3 files, one at a time.",
       1},
  };
  for (const auto& c : cases) {
    const OperatorResult r = per_file_result(c.tally);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.summary, c.summary) << c.what;
    EXPECT_EQ(r.iterations, c.iterations) << c.what;
    EXPECT_EQ(r.files_changed, c.tally.built) << c.what;
    EXPECT_FALSE(r.verdict) << c.what;
  }
}

}  // namespace
}  // namespace sivo::operator_
