// The final status decision, rule by rule: a table of runs (their status, summary, files and the
// evidence they left) and what the decision makes of each.
#include "operator/run/final_status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* status;
  const char* summary;
  std::vector<std::pair<std::string, std::string>> files;  // name in the folder, content
  bool watched = true;
  std::vector<std::string> requested;
  bool read_only = false;
  const char* want_status;
  const char* summary_holds;
  size_t want_files;
};

TEST(FinalStatus, DecidesCaseByCase) {
  const Case cases[] = {
      {"done with a written file stays done",
       "done",
       "Built it.",
       {{"page.html", "<h1>hi</h1>"}},
       true,
       {"page.html"},
       false,
       "done",
       "Built it.",
       1},
      {"done without any handle becomes partial",
       "done",
       "All done!",
       {},
       true,
       {},
       false,
       "partial",
       "I cannot show that this is finished",
       0},
      {"an unwatched run keeps done", "done", "All done!", {}, false, {}, false, "done", "All done!", 0},
      {"a deliverable with a TODO marker",
       "done",
       "Wrote it.",
       {{"notes.md", "intro\nTODO: finish"}},
       true,
       {},
       false,
       "partial",
       "notes.md: TODO:",
       1},
      {"the same marker in an unscanned kind",
       "done",
       "Wrote it.",
       {{"notes.rst", "TODO: finish"}},
       true,
       {},
       false,
       "done",
       "Wrote it.",
       1},
      {"an angle-bracket blank",
       "done",
       "Wrote it.",
       {{"a.txt", "Dear <your name here>,"}},
       true,
       {},
       false,
       "partial",
       "a.txt: <your name here>",
       1},
      {"a short tag is no blank",
       "done",
       "Wrote it.",
       {{"a.html", "<div>ok</div>"}},
       true,
       {"other/a.html"},
       false,
       "done",
       "Wrote it.",
       1},
      {"a page asked by bare name gets its place",
       "done",
       "Built the page.",
       {{"index.html", "<p>x</p>"}},
       true,
       {"index.html"},
       false,
       "done",
       "It is at ",
       1},
      {"a page the request placed gets none",
       "done",
       "Built the page.",
       {{"index.html", "<p>x</p>"}},
       true,
       {"site/index.html"},
       false,
       "done",
       "Built the page.",
       1},
      {"a look-only request lists no files",
       "done",
       "Here is what it says.",
       {{"seen.txt", "x"}},
       true,
       {},
       true,
       "done",
       "Here is what it says.",
       0},
      {"an error keeps its status and files",
       "error",
       "It broke.",
       {{"half.js", "x"}},
       true,
       {},
       false,
       "error",
       "It broke.",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sivo::testing::TempDir dir;
    EvidenceWatch watch;
    if (c.watched) watch.admit("run");
    OperatorResult result{.summary = c.summary, .status = c.status};
    for (const auto& [name, content] : c.files) {
      std::ofstream(dir.path() / name) << content;
      result.files_changed.push_back((dir.path() / name).string());
      result.files_changed.push_back((dir.path() / name).string());  // listed twice: kept once
    }
    FinalStatusInputs in{.core_request = "the request",
                         .watch = &watch,
                         .run_id = "run",
                         .requested_files = c.requested,
                         .read_only_look = c.read_only};
    finalize_run_status(in, result);
    EXPECT_EQ(result.status, c.want_status);
    EXPECT_NE(result.summary.find(c.summary_holds), std::string::npos) << result.summary;
    EXPECT_EQ(result.files_changed.size(), c.want_files);
  }
}

TEST(FinalStatus, PlaceholderScan) {
  EXPECT_EQ(find_placeholder("x <fill in the date> y"), std::optional<std::string>("<fill in"));
  EXPECT_EQ(find_placeholder("<abc> <abcdef>"), std::nullopt) << "no space between the brackets";
  EXPECT_EQ(find_placeholder("<ab cd>"), std::nullopt) << "fewer than 6 characters";
  EXPECT_EQ(find_placeholder("<two words>"), std::optional<std::string>("<two words>"));
  EXPECT_EQ(find_placeholder("if x<3 and y>2"), std::nullopt) << "a digit abandons the bracket";
}

}  // namespace
}  // namespace sivo::operator_
