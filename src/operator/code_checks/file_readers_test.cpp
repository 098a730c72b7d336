#include "operator/code_checks/file_readers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;

TEST(FileReaders, PythonModulesAndCounts) {
  EXPECT_EQ(first_python_module_name({"t/test_app.py", "app_test.py", "src/Solver.py"}), "Solver");
  EXPECT_EQ(first_python_module_name({"test_a.py", "b_test.py"}), std::nullopt);
  EXPECT_EQ(first_python_module_name({"LOUD.PY"}), "LOUD");
  EXPECT_TRUE(is_python_runner_or_test("runner.py"));
  EXPECT_TRUE(is_python_runner_or_test("pkg/test_x.py"));
  EXPECT_FALSE(is_python_runner_or_test("solver.py"));
  const std::pair<const char*, std::optional<uint64_t>> counts[] = {
      {"7", 7},   {"seven", 7},   {"Seven", std::nullopt}, {"one", std::nullopt},
      {"13", 13}, {"twelve", 12}, {"", std::nullopt}};
  for (const auto& [token, count] : counts) EXPECT_EQ(parse_count_word(token), count) << token;
}

TEST(FileReaders, PathIsWithin) {
  sivo::testing::TempDir dir;
  const fs::path folder = dir.path() / "site";
  fs::create_directories(folder / "a");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", folder / "out");
  EXPECT_TRUE(path_is_within(folder / "a/new/file.txt", folder));
  EXPECT_FALSE(path_is_within(dir.path() / "site-old/x", folder));
  EXPECT_FALSE(path_is_within(folder / "out/x.txt", folder));
  EXPECT_FALSE(path_is_within(folder / "a/../../elsewhere/x", folder));
  // A missing folder holds what names it, but never a way out of it.
  EXPECT_TRUE(path_is_within(dir.path() / "later/x", dir.path() / "later"));
  EXPECT_FALSE(path_is_within(dir.path() / "later/../site/x", dir.path() / "later"));
}

TEST(FileReaders, TexturesLabelsAndColours) {
  const fs::path base = "/assets";
  const std::vector<fs::path> entries = {"/assets/images/bark.jpg", "/assets/images/tree.png",
                                         "/other/leaf.PNG"};
  size_t index = 0;
  uint64_t counter = 4;
  EXPECT_EQ(next_png_texture(entries, index, base, counter),
            (std::pair<std::string, std::string>{"tree.png", "images/tree.png"}));
  EXPECT_EQ(next_png_texture(entries, index, base, counter),
            (std::pair<std::string, std::string>{"leaf.PNG", "/other/leaf.PNG"}));
  EXPECT_EQ(next_png_texture(entries, index, base, counter), std::nullopt);
  EXPECT_EQ(counter, 6u);
  EXPECT_EQ(sanitize_prompt_label("\"'{}<>`", 20, "texture"), "texture");
  EXPECT_EQ(sanitize_prompt_label("  a \"red\"\nbrick {wall}  ", 9, "x"), "a redbric");
  EXPECT_EQ(hex_color_or_default("#abc", "#000000"), "#000000");
  EXPECT_EQ(hex_color_or_default(" #A1B2C3 ", "#000000"), "#A1B2C3");
  EXPECT_EQ(hex_color_or_default("#12345g", "#000000"), "#000000");
}

TEST(FileReaders, NoteExistingPath) {
  sivo::testing::TempDir dir;
  std::vector<fs::path> paths;
  note_existing_path(dir.path(), paths);
  note_existing_path(dir.path(), paths);
  note_existing_path(dir.path() / "missing", paths);
  EXPECT_EQ(paths, std::vector<fs::path>{dir.path()});
}

}  // namespace
}  // namespace sivo::operator_::code_checks
