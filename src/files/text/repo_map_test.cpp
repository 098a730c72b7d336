#include "files/text/repo_map.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/temp_dir.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

TEST(RepoMap, FunctionNamesComeFromTheirMarkersOnly) {
  struct Case {
    std::string line;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"export default async function handler(req) {", {"default handler"}},
      {"async fn load(path: &str) {", {"load"}},
      {"pub async fn load() {", {}},
      {"export default function (", {"default"}},
      {"   def main():", {"main"}},
      {"pub fn run", {"run"}},
      {"functional(x)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(source_function_names(c.line, 20), c.names) << c.line;
  std::string many;
  for (int i = 0; i < 30; ++i) many += "fn f" + std::to_string(i) + "()\r\n";
  const auto names = source_function_names(many, 20);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names.back(), "f19");
}

TEST(RepoMap, TheWalkSkipsHiddenBuildAndDeepFoldersAndLinks) {
  TempDir dir;
  const fs::path root = dir.path() / "repo";
  dir.write("repo/main.py", "def main():\nfrom os import path\nimport sys\n");
  dir.write("repo/lib.RS", "fn hidden() {}\n");
  dir.write("repo/.git/config.toml", "x = 1\n");
  dir.write("repo/node_modules/a.js", "function a() {}\n");
  dir.write("repo/target/b.rs", "fn b() {}\n");
  dir.write("repo/a/b/c/d/five.c", "int x;\n");
  dir.write("repo/a/b/c/d/e/six.c", "int y;\n");
  dir.write("repo/bad.md", std::string("\xff\xfe\nfn x()\n"));
  dir.write("outside/far.rs", "fn far() {}\n");
  fs::create_directory_symlink(dir.path() / "outside", root / "linked");

  const RepoMap map = map_repository(root);
  std::vector<std::string> paths;
  for (const auto& e : map.entries) paths.push_back(e.path);
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/c/d/five.c", "bad.md", "main.py"}));
  const auto main = std::ranges::find(map.entries, std::string("main.py"), &RepoMapEntry::path);
  ASSERT_NE(main, map.entries.end());
  EXPECT_EQ(main->file_type, "py");
  EXPECT_EQ(main->lines, 3u);
  EXPECT_EQ(main->functions, std::vector<std::string>{"main"});
  EXPECT_EQ(main->imports, (std::vector<std::string>{"from os import path", "import sys"}));
  const auto bad = std::ranges::find(map.entries, std::string("bad.md"), &RepoMapEntry::path);
  EXPECT_EQ(bad->lines, 0u) << "a file that is no UTF-8 text counts as empty";
  EXPECT_TRUE(bad->functions.empty());
  EXPECT_NE(map.summary.find("# Repository Map\n\n3 files, 4 total lines\n\n"), std::string::npos)
      << map.summary;
  EXPECT_NE(map.summary.find("## main.py (3 lines)\n  Functions: main\n"), std::string::npos) << map.summary;
}

TEST(RepoMap, AtMostTwoHundredFilesAndAHiddenRootMapsNothing) {
  TempDir dir;
  for (int i = 0; i < 250; ++i) dir.write("repo/f" + std::to_string(i) + ".js", "x\n");
  const RepoMap map = map_repository(dir.path() / "repo");
  EXPECT_EQ(map.entries.size(), 200u);
  EXPECT_NE(map.summary.find("200 files, 200 total lines"), std::string::npos);

  dir.write(".hidden/a.js", "function a() {}\n");
  const RepoMap hidden = map_repository(dir.path() / ".hidden");
  EXPECT_TRUE(hidden.entries.empty());
  EXPECT_EQ(hidden.summary, "# Repository Map\n\n0 files, 0 total lines\n\n");
}

TEST(RepoMap, ImportLinesAreTrimmedAndCounted) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += (i % 3 == 0 ? "import m" : i % 3 == 1 ? "  from p import q" : "use c::d;") +
                                         std::to_string(i) + "\n";
  const auto lines = repo_map_import_lines(twelve, 10);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "import m0");
  EXPECT_EQ(lines[1], "from p import q1");  // given without its indent
  EXPECT_EQ(lines[9], "import m9");
  EXPECT_EQ(repo_map_import_lines("imports x\nimporter\nfrom\nusefully\n#include <x>\n", 10),
            std::vector<std::string>{});
  EXPECT_TRUE(repo_map_import_lines("import a\n", 0).empty());
}

}  // namespace
}  // namespace sivo::files
