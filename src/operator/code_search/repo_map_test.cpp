// The repository index (symbols, summaries, skipped folders and files, links) and the repo map's
// choice of files for a task.
#include "operator/code_search/repo_map.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_ {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

const IndexedFile* repomap_find(const RepositoryIndex& index, const std::string& rel) {
  for (const auto& f : index.files) {
    if (f.rel_path == rel) return &f;
  }
  return nullptr;
}

TEST(RepositoryIndex, SymbolsSummariesAndSkips) {
  sivo::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  std::string rust = "use x;\n\n//! Parses the config file\n";
  for (int i = 4; i < 12; ++i) rust += "\n";
  rust += "    pub async fn load_config(path: &str) {}\n";  // line 12
  rust += "pub(crate) fn hidden() {}\nimpl Loader {}\n";
  put_file(root / "src/config.rs", rust);
  put_file(root / "web/app.js", "// hi\n\nexport async function render(x) {}\nexport class Foo {}\n");
  put_file(root / "py/model.py",
                "\"\"\"Model helpers for the app.\"\"\"\n\n\n\n\n\nclass Foo(Base):\n    def go(self):\n");
  put_file(root / "node_modules/dep/index.js", "function skipped() {}\n");
  put_file(root / ".hidden/x.js", "function skipped() {}\n");
  put_file(root / "logo.PNG", "function skipped() {}\n");
  put_file(root / "binary.txt", std::string("\xff\xfe\x00", 3));
  // A folder link back to the root: followed, it would never end.
  fs::create_directory_symlink(root, root / "src" / "loop");

  const RepositoryIndex index = build_repository_index(root);
  ASSERT_EQ(index.files.size(), 3u);
  const auto* rs = repomap_find(index, "src/config.rs");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->symbols, (std::vector<std::string>{"load_config:12", "Loader:14"}));
  EXPECT_EQ(rs->summary, "Parses the config file");
  const auto* js = repomap_find(index, "web/app.js");
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(js->symbols, (std::vector<std::string>{"render:3"}));
  EXPECT_EQ(js->summary, "");
  const auto* py = repomap_find(index, "py/model.py");
  ASSERT_NE(py, nullptr);
  EXPECT_EQ(py->symbols, (std::vector<std::string>{"Foo:7", "go:8"}));
  EXPECT_EQ(py->summary, "Model helpers for the app.\"\"\"");  // only the opening marks go
}

TEST(RepoMap, ChoosesTheFilesOfTheTaskAndCaches) {
  sivo::testing::TempDir dir;
  put_file(dir.path() / "src/config.rs", "fn load_config() {}\nfn save_config() {}\n");
  put_file(dir.path() / "src/render.rs", "fn draw() {}\n");
  put_file(dir.path() / "README.md", "# Notes about nothing in particular\n");
  ManualClock clock;
  RepositoryIndexCache cache(clock);

  EXPECT_EQ(
      build_repo_map(cache, dir.path(), "Fix the config loader", 3),
      "REPO MAP (likely-relevant files for this task):\n- src/config.rs (load_config:1, save_config:2)\n");
  EXPECT_EQ(build_repo_map(cache, dir.path(), "quantum zebra", 3), "");
  EXPECT_EQ(build_repo_map(cache, dir.path(), "!", 3), "");
  EXPECT_EQ(build_repo_map(cache, dir.path() / "missing", "config", 3), "");

  // Within 15 minutes the index is reused, changed files or not; after that it is built again.
  put_file(dir.path() / "src/zebra.rs", "fn zebra() {}\n");
  EXPECT_EQ(build_repo_map(cache, dir.path(), "zebra", 3), "");
  clock.advance(std::chrono::seconds(901));
  EXPECT_EQ(build_repo_map(cache, dir.path(), "zebra", 3),
            "REPO MAP (likely-relevant files for this task):\n- src/zebra.rs (zebra:1)\n");
}

TEST(RepoMap, RanksByWeightAndRarity) {
  RepositoryIndex index;
  index.files.push_back({"a/other.rs", "", {"parse:1"}});
  index.files.push_back({"b/parser.rs", "The parser of tokens", {"parse:1", "parse_all:4"}});
  index.files.push_back({"c/tokens.rs", "", {}});
  const std::string map = render_repo_map(index, "parser tokens", 2);
  EXPECT_EQ(map, "REPO MAP (likely-relevant files for this task):\n- b/parser.rs\n- c/tokens.rs\n");
}

TEST(DeclarationAnchors, NamesPerLanguage) {
  using Names = std::vector<std::string>;
  const struct {
    const char* label;
    std::string source;
    Names expected;
  } cases[] = {
      {"javascript",
       "// function commented() {}\n"
       "export const LIMIT = 3;\n"
       "export async function render(x) {}\n"
       "class Shape {\n  method() {}\n  let inner = 1;\n}\n"
       "var $el = null;\n",
       {"$el", "LIMIT", "Shape", "inner", "render"}},
      // Only one prefix is dropped: after "export default " the line still opens with "async ".
      {"default export", "export default async function main() {}\nexport default class App {}\n", {"App"}},
      {"export lists",
       "export { a as b, c }\nexport {x}\nexport { default as thing, }\nexport { open\nexport{ tight }\n",
       {"a", "c", "default", "x"}},
      {"python",
       "# def commented():\ndef helper(x):\n    def nested(): pass\nclass Foo(Base):\n    x = 1\n",
       {"Foo", "helper", "nested"}},
      {"rust",
       "pub fn load() {}\npub async fn fetch() {}\npub(crate) fn hidden() {}\npub struct Point;\n"
       "impl Point {}\nenum Kind { A }\ntrait Show {}\nstatic LIMIT: u32 = 1;\n",
       {"Kind", "LIMIT", "Point", "Show", "fetch", "load"}},
      {"typescript",
       "export interface Props {\n  name: string;\n}\ntype Id = string;\nexport type { Id };\n",
       {"Id", "Props"}},
      {"no declarations", "\n\n  \nreturn 1;\n#define X 1\nfunc main() {}\n", {}},
      {"duplicates and byte order", "fn b() {}\nfn B() {}\nfn b() {}\nfn _a() {}\n", {"B", "_a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_declaration_anchors(c.source), c.expected) << c.label;
}

}  // namespace
}  // namespace sivo::operator_
