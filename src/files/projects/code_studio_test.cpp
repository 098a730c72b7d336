#include "files/projects/code_studio.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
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
      {".sivo-project.json", "that file path is the project's own bookkeeping: .sivo-project.json"},
      {"./.sivo-code-staging//rev-2/a.js",
       "that file path is not project-relative: ./.sivo-code-staging//rev-2/a.js"},
      {".sivo-code-staging/rev-2/a.js", "that file path is the project's own bookkeeping: .sivo-code-staging/rev-2/a.js"},
      {"src/.sivo-project.json", "src/.sivo-project.json"},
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

// The id rules in their order, and the folder an id gets: the first free name (a folder made by
// hand, with no index, is never taken), kept in the location record so the same id finds it again,
// even once the folder is gone; a record that points out of the root is ignored and rewritten.
TEST(CodeStudio, AnIdGetsTheFirstFreeFolderAndKeepsIt) {
  const std::pair<std::string, std::string> ids[] = {
      {"  alpha-1 ", "alpha-1"},
      {"", "a project id is required"},
      {std::string(121, 'a'), "that project id is too long"},
      {"a/b", "a project id may only hold letters, digits, '-', '_' and '.'"},
  };
  for (const auto& [id, expected] : ids) {
    auto got = validate_code_studio_project_id(id);
    EXPECT_EQ(got ? *got : got.error().message, expected) << id;
  }
  EXPECT_EQ(code_studio_folder_name("  .env.  "), "env");

  TempDir dir;
  fs::create_directories(dir.path() / "My App");
  auto first = resolve_code_studio_folder(dir.path(), "one", "My App");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, dir.path() / "My App (2)");
  EXPECT_FALSE(fs::exists(*first)) << "the folder is the commit's to make";
  const auto record = read_whole_file(dir.path() / ".sivo-code-studio" / "one.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, nlohmann::json({{"name", "My App"}, {"project_id", "one"}, {"root", first->string()}}).dump(2));
  EXPECT_EQ(resolve_code_studio_folder(dir.path(), "one", "Another Name").value(), *first);

  std::ofstream(dir.path() / ".sivo-code-studio" / "two.json") << R"({"root": "/etc"})";
  EXPECT_EQ(resolve_code_studio_folder(dir.path(), "two", "Tools").value(), dir.path() / "Tools");
  EXPECT_NE(read_whole_file(dir.path() / ".sivo-code-studio" / "two.json")->find("Tools"), std::string::npos);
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

// Every known key is optional, but one of the wrong type makes the whole file no index.
TEST(CodeStudio, AnIndexWithAWrongTypedKeyReadsAsNone) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({})", true},
      {R"({"schema":"sivo.code-studio/v1","project_id":"p","revision":2,"files":["a.js"],"other":[1]})", true},
      {R"({"schema":5})", false},
      {R"({"project_id":7})", false},
      {R"({"name":null})", false},
      {R"({"revision":"2"})", false},
      {R"({"editor_revision":-1})", false},
      {R"({"files":"a.js"})", false},
      {R"({"files":[1]})", false},
      {R"({"updated_at":0})", false},
      {R"({"files_root":{}})", false},
      {R"([])", false},
      {R"(not json)", false},
  };
  for (const auto& [text, readable] : cases) {
    TempDir dir;
    std::ofstream(dir.path() / ".sivo-project.json") << text;
    EXPECT_EQ(read_code_studio_index(dir.path()).has_value(), readable) << text;
  }
  TempDir empty;
  EXPECT_FALSE(read_code_studio_index(empty.path())) << "a missing file is no index";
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
