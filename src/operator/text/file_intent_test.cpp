#include "operator/text/file_intent.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"
#include "operator/text/requested_files.h"

namespace sivo::operator_ {
namespace {

using Paths = std::vector<std::string>;

TEST(FileIntent, ThePathsARequestWritesTo) {
  const testing::Row<const char*, Paths> cases[] = {
      {"Save the report to /tmp/out/report.md", {"/tmp/out/report.md"}},
      {"read /tmp/in/data.csv", {}},   // no verb
      {"export into ~/exports/", {}},  // a folder, no file
      {"write it to /tmp/a.txt and again to /tmp/a.txt", {"/tmp/a.txt"}},
      {"Export the summary of every chapter of the book, with the quotes, as one document into "
       "/tmp/book/summary.md",
       {"/tmp/book/summary.md"}},  // the verb is in the clause, far back
      // The verb is in the sentence before, and more than 72 bytes back.
      {"Write the plan for the whole team and keep it short and clear for everyone. Then look at "
       "/tmp/plan/notes.md",
       {}},
      {"generate file ~/out/x.json", {"/home/p/out/x.json"}},
      {"Put the totals in /tmp/out/2024.csv", {"/tmp/out/2024.csv"}},
  };
  testing::expect_rows(cases, [&](const char* request) { return requested_write_paths(request, "/home/p"); });
  EXPECT_EQ(extract_path_mentions_trimmed("see (/tmp/a.txt), ~/b.md and https://x.org/c.js; /tmp/a.txt"),
            (Paths{"/tmp/a.txt", "~/b.md"}));
}

TEST(FileIntent, FilesTheRequestForbidsOrOnlyRuns) {
  EXPECT_TRUE(file_creation_forbidden("Create app.js but do not create config.json", "config.json"));
  EXPECT_FALSE(file_creation_forbidden("Create app.js but do not create config.json", "app.js"));
  EXPECT_FALSE(
      file_creation_forbidden("Write config.json. Do not create config.json twice", "/x/config.json"))
      << "one mention is not forbidden";
  EXPECT_FALSE(file_creation_forbidden("make a page", "never.txt"));
  EXPECT_TRUE(file_creation_forbidden("Make the site; exclude tests/test_site.py", "tests/test_site.py"));

  struct Case {
    const char* request;
    const char* file;
    bool run_only;
    bool unrequested_test;
  };
  const Case cases[] = {
      {"Run ./run_tests.sh after the change", "run_tests.sh", true, true},
      {"create run_tests.sh and run it", "run_tests.sh", false, false},
      {"fix calc.py, then verify with check_calc.py", "check_calc.py", true, true},
      {"fix the bug in calc.py; test_calc.py fails", "test_calc.py", false, true},
      {"fix the bug in calc.py; conftest.py sets it up", "conftest.py", false, true},
      {"write a function and its tests in test_calc.py", "test_calc.py", false, false},
      {"fix the bug in calc.py", "calc.py", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_run_only_script(c.request, c.file), c.run_only) << c.request;
    EXPECT_EQ(is_unrequested_test_file(c.request, c.file), c.unrequested_test) << c.request;
  }
}

// The requested files leave out what the request forbids, and a test file it only mentions.
TEST(FileIntent, RequestedFilesLeaveOutForbiddenAndUnrequestedTestFiles) {
  EXPECT_EQ(requested_files("Create app.js but do not create config.json"), Paths{"app.js"});
  EXPECT_EQ(requested_files("Repair the failing check in /tmp/proj/ using test_main.py and main.py"),
            Paths{"/tmp/proj/main.py"});
  EXPECT_EQ(requested_files("Create /tmp/site/app.js and /tmp/site/index.html, but do not create "
                            "/tmp/site/notes.js"),
            (Paths{"/tmp/site/app.js", "/tmp/site/index.html"}));
  EXPECT_EQ(requested_files("Put the totals of the year in /tmp/out/2024.csv"), Paths{"/tmp/out/2024.csv"});
}

}  // namespace
}  // namespace sivo::operator_
