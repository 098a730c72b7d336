#include "files/projects/code_studio.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

CommitRequest commit(std::vector<CommitFile> files, uint64_t expected) {
  CommitRequest r;
  r.project_id = "alpha-1";
  r.name = "My App: v2!";
  r.files = std::move(files);
  r.expected_revision = expected;
  return r;
}

TEST(CodeStudio, CommitPathsAreProjectRelative) {
  const std::pair<std::string, std::string> cases[] = {
      {"src//a.js", "src/a.js"},
      {" src\\a.js ", "src/a.js"},
      {"./a.js", "that file path is not project-relative: ./a.js"},
      {"../a.js", "that file path is not project-relative: ../a.js"},
      {"/src/a.js", "that file path is not project-relative: /src/a.js"},
      {"", "a file path is required"},
  };
  for (const auto& [path, expected] : cases) {
    auto got = normalize_commit_path(path);
    EXPECT_EQ(got ? *got : got.error().message, expected) << path;
  }
  EXPECT_EQ(code_studio_folder_name("My App: v2!"), "My App v2");
  EXPECT_EQ(code_studio_folder_name("..."), "Sivo project");
  EXPECT_EQ(validate_code_studio_project_id(".hidden").error().message,
            "a project id may only hold letters, digits, '-', '_' and '.'");
}

TEST(CodeStudio, CommitsPublishDropAndConflict) {
  TempDir dir;
  KeyedLocks<std::string> locks;
  const auto first =
      commit_code_studio(dir.path(), commit({{"src/a.js", "a"}, {"b.js", "b"}}, 0), locks, 100);
  ASSERT_EQ(first["outcome"], "published") << first;
  EXPECT_EQ(first["revision"], 1);
  const fs::path folder = dir.path() / "My App v2";
  EXPECT_EQ(read_whole_file(folder / "src/a.js").value_or(""), "a");
  const auto stale = commit_code_studio(dir.path(), commit({{"b.js", "x"}}, 0), locks, 101);
  EXPECT_EQ(stale["outcome"], "revision_conflict");
  EXPECT_EQ(stale["disk_revision"], 1);
  std::ofstream(folder / "mine.txt") << "never committed";
  const auto second = commit_code_studio(dir.path(), commit({{"b.js", "B"}}, 1), locks, 102);
  ASSERT_EQ(second["outcome"], "published") << second;
  EXPECT_EQ(second["removed"], nlohmann::json::array({"src/a.js"}));
  EXPECT_FALSE(fs::exists(folder / "src/a.js"));
  EXPECT_TRUE(fs::exists(folder / "mine.txt")) << "a file no commit held is left alone";
  EXPECT_FALSE(fs::exists(folder / ".sivo-code-staging"));
}

TEST(CodeStudio, TwoCommitsOfOneRevisionGiveOneConflict) {
  TempDir dir;
  KeyedLocks<std::string> locks;
  ASSERT_EQ(commit_code_studio(dir.path(), commit({{"a.js", "0"}}, 0), locks, 1)["outcome"], "published");
  nlohmann::json outcomes[2];
  std::thread t1([&] { outcomes[0] = commit_code_studio(dir.path(), commit({{"a.js", "1"}}, 1), locks, 2); });
  std::thread t2([&] { outcomes[1] = commit_code_studio(dir.path(), commit({{"a.js", "2"}}, 1), locks, 2); });
  t1.join();
  t2.join();
  const int published = (outcomes[0]["outcome"] == "published") + (outcomes[1]["outcome"] == "published");
  const int conflicts =
      (outcomes[0]["outcome"] == "revision_conflict") + (outcomes[1]["outcome"] == "revision_conflict");
  EXPECT_EQ(published, 1) << outcomes[0] << outcomes[1];
  EXPECT_EQ(conflicts, 1);
}

TEST(CodeStudio, APlantedPathInTheIndexDeletesNothing) {
  TempDir dir;
  KeyedLocks<std::string> locks;
  ASSERT_EQ(commit_code_studio(dir.path(), commit({{"a.js", "0"}}, 0), locks, 1)["outcome"], "published");
  const fs::path folder = dir.path() / "My App v2";
  std::ofstream(dir.path() / "x") << "outside";
  std::ofstream(folder / ".sivo-project.json")
      << R"({"project_id":"alpha-1","revision":1,"files":["a.js","../x"]})";
  const auto next = commit_code_studio(dir.path(), commit({{"b.js", "b"}}, 1), locks, 2);
  EXPECT_EQ(next["outcome"], "revision_conflict") << "an index naming ../x is no index: " << next;
  EXPECT_EQ(read_whole_file(dir.path() / "x").value_or(""), "outside");
}

}  // namespace
}  // namespace sivo::files
