// The changed files a build reports, as the person is shown them: untouched files dropped, the
// files the request names first, newest first.
#include "operator/builder/changed_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ChangedFiles, StemsMatchRequestWordsWithOrWithoutAPluralS) {
  EXPECT_EQ(request_keywords("update the tasks page, a b2c todo-list"),
            (std::vector<std::string>{"update", "tasks", "page", "todo", "list"}));
  const std::vector<std::string> words = request_keywords("update the tasks page and its notes");
  struct Case {
    const char* path;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{"/w/task.html", true},
                                         {"/w/Tasks.md", true},
                                         {"/w/note.txt", true},
                                         {"/w/page.final.css", false},
                                         {"/w/.env", false},
                                         {"/w/style.css", false},
                                         {"/w/", false}})
    EXPECT_EQ(stem_matches_request_word(c.path, words), c.matches) << c.path;
}

TEST(ChangedFiles, UntouchedFilesAreDroppedAndNamedOnesComeFirstNewestFirst) {
  sivo::testing::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  auto file = [&](const char* name, fs::file_time_type when) {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << name;
    fs::last_write_time(p, when);
    return p.string();
  };
  const std::string old = file("old.js", now - 1s - 2s);
  const std::string style = file("style.css", now + 3s);
  const std::string task = file("task.html", now + 1s);
  const std::string later = file("app.js", now + 2s);
  const std::string missing = (dir.path() / "gone.txt").string();
  const auto start = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(now - 1s));
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> shown =
      order_changed_files("## Operator request\nupdate the tasks page", {missing, old, style, later, task}, start);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // task.html first (its stem plus "s" is "tasks"), then the rest newest first, the unreadable last.
  EXPECT_EQ(shown, (std::vector<std::string>{task, style, later, missing}));
  EXPECT_NE(out.find("[operator] " + old + " listed as changed but untouched since the run began; dropped"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace sivo::operator_::builder
