#include "operator/text/kernel_words.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(KernelWords, AppNameWordsAndTheirReader) {
  for (std::string_view w : {"recipe", "expenses", "inventory"}) EXPECT_TRUE(is_app_name_word(w)) << w;
  for (std::string_view w : {"api", "crud", "to", "abcdefghijklmno", "todo2"})
    EXPECT_FALSE(is_app_name_word(w)) << w;
  EXPECT_EQ(app_name_words("track my (expenses), please!"),
            (std::vector<std::string>{"track", "my", "expenses", "please"}));
  EXPECT_EQ(app_name_words("a ... b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(KernelWords, RouteAndModelIdSeparators) {
  for (char c : {'/', ':', '-', '_', 'a', '7'}) EXPECT_FALSE(is_route_token_separator(c)) << c;
  for (char c : {' ', '?', '.'}) EXPECT_TRUE(is_route_token_separator(c)) << c;
  for (char c : {'.', '-', '_', 'Q'}) EXPECT_FALSE(is_model_id_separator(c)) << c;
  for (char c : {'/', ':'}) EXPECT_TRUE(is_model_id_separator(c)) << c;
}

TEST(KernelWords, LessonSnippetsAreTheLessonTextsCutAndCounted) {
  const std::vector<json> entries = {{{"area", "lessons"}, {"value", 5}},
                                     {{"area", "notes"}, {"value", "not a lesson"}},
                                     {{"area", "lessons"}, {"value", std::string(500, 'x')}},
                                     {{"area", "lessons"}, {"value", "second"}},
                                     {{"area", "lessons"}, {"value", "third"}}};
  const std::vector<std::string> two = recalled_lesson_snippets(entries, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], std::string(220, 'x'));
  EXPECT_EQ(two[1], "second");
}

TEST(KernelWords, GreenCommandsWordsAndNameNotes) {
  EXPECT_EQ(format_green_commands_line({}), "");
  EXPECT_EQ(format_green_commands_line({"npm test", "make"}),
            "   In a previous attempt at this task class these commands completed green (THIS workspace may "
            "differ - "
            "check its docs/README for the equivalent): `npm test`, `make`\n");
  EXPECT_EQ(normalize_words("  Hello,,  World!! it's a well-known caf\xc3\xa9"),
            "hello world it's a well-known caf");
  EXPECT_EQ(output_name_change_notes({"/d/a (2).txt", "/d/b.txt", "/d/extra.txt"}, {"a.txt", "b.txt"}),
            std::vector<std::string>{"a.txt -> a (2).txt (a file with that name was already there)"});
}

TEST(KernelWords, TheFileWalkStopsAtSevenLevelsAndSkipsTheExcludedFolder) {
  sivo::testing::TempDir dir;
  auto put = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  fs::path six = dir.path();
  for (int i = 0; i < 6; ++i) six /= "d" + std::to_string(i);
  put(six / "deep.PNG");
  put(six / "d6" / "too_deep.png");
  put(dir.path() / "skip" / "s.png");
  put(dir.path() / "top.txt");
  std::vector<fs::path> found;
  walk_files_by_extension(dir.path(), {"png"},
                          sivo::text::ascii_lower(normalize_absolute_path((dir.path() / "skip").string())),
                          found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "deep.PNG");
}

}  // namespace
}  // namespace sivo::operator_
