// The compact codebase view: read-first scores, compact entries and the note on unread files.
#include "operator/code_search/codebase_view.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CodebaseView, ScoresAndCompactEntries) {
  const json entry = {{"path", "src/a.rs"},
                      {"lines", 100},
                      {"symbol_count", 10},
                      {"risks", {"x", "y"}},
                      {"imports", json::array()}};
  EXPECT_EQ(file_read_priority(entry), 460u);
  EXPECT_EQ(file_read_priority(json{{"lines", "many"}}), 0u);
  json imports = json::array();
  for (int i = 0; i < 20; ++i) imports.push_back("m" + std::to_string(i));
  const json compact = compact_file_entry(json{{"path", "p"}, {"imports", imports}});
  EXPECT_EQ(compact["imports"].size(), 8u);
  EXPECT_EQ(compact["layer"], nullptr);
  EXPECT_EQ(compact["risks"], json::array());
  EXPECT_EQ(compact["score"], 0);
  EXPECT_EQ(compact_file_entry(json{{"path", "q"}})["imports"], json::array());
}

TEST(CodebaseView, NoteNamesTheLargestUnreadCodeFiles) {
  sivo::testing::TempDir dir;
  for (int i = 0; i < 30; ++i) {
    std::ofstream(dir.path() / ("f" + std::to_string(i) + ".rs"))
        << std::string(static_cast<size_t>(i + 1), 'x');
  }
  std::ofstream(dir.path() / "README.md") << "# notes\n";
  std::ofstream(dir.path() / "data.json") << "{}\n";
  RepositoryIndexCache cache;
  const std::string note = unread_code_files_note(cache, dir.path().string(), {"f0.rs"});
  EXPECT_TRUE(note.starts_with(
      "\n\n[what this scan did not read]\nThe graph above covers 1 of the 30 code files under " +
      dir.path().string() + "."))
      << note;
  EXPECT_NE(
      note.find("The 29 code file(s) it did not reach, largest first:\n  f29.rs (30 bytes, 0 symbols)\n"),
      std::string::npos)
      << note;
  EXPECT_EQ(note.find("f17.rs"), std::string::npos) << "only the 12 largest are listed";
  EXPECT_EQ(note.find("README"), std::string::npos);

  std::set<std::string> all;
  for (int i = 0; i < 30; ++i) all.insert("f" + std::to_string(i) + ".rs");
  EXPECT_EQ(unread_code_files_note(cache, dir.path().string(), all), "");
  EXPECT_EQ(unread_code_files_note(cache, "  ", {}), "");
}

}  // namespace
}  // namespace sivo::operator_
