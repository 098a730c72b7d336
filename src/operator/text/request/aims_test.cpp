// The request text questions: heading and appended blocks, word splitting across scripts written
// without spaces, own-source detection against a checkout found from the build's source folder,
// the deliverable and game readings, and the existing folders a request names.
#include "operator/text/request/aims.h"

#include <gtest/gtest.h>

#include "core/text.h"

#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/text_scan.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(RequestText, HeadingAndCoreRequest) {
  const std::string text = "preamble line\n## Operator request\n   fix the page   ";
  EXPECT_EQ(strip_operator_request_heading(text), "fix the page");
  EXPECT_EQ(extract_core_request(text), "fix the page");
  const std::string with_context = text + "\n\n[Recent chat context]\nearlier talk";
  EXPECT_EQ(strip_operator_request_heading(with_context), "fix the page   \n\n[Recent chat context]\nearlier talk");
  EXPECT_EQ(extract_core_request(with_context + "\n\n[Recent path hints]\n/x"), "fix the page");
  EXPECT_EQ(strip_operator_request_heading("  no heading  "), "  no heading  ");
  EXPECT_EQ(extract_core_request("  no heading  "), "no heading");
  EXPECT_EQ(strip_operator_request_heading("x\n## Operator request\n   \n"), "");
}

TEST(RequestText, WordsSplitAtScriptsWithoutSpaces) {
  EXPECT_EQ(split_words("make  a\tgame\n"), (std::vector<std::string>{"make", "a", "game"}));
  // Kana and ideographs separate and are dropped; Latin letters beside them stay words.
  EXPECT_EQ(split_words("app\xe3\x81\xae\xe4\xbf\xae\xe6\xad\xa3src/main"), (std::vector<std::string>{"app", "src/main"}));
  EXPECT_EQ(split_words("caf\xc3\xa9 ok"), (std::vector<std::string>{"caf\xc3\xa9", "ok"}));
}

// The node's own source tree is the setting, else the build's checkout: a checkout above the
// working folder never passes for it, however shallow it lies (a clone at a short path ties with
// a test's planted tree; one at a long path loses to it).
TEST(RequestText, OwnSourceRootIsTheSettingOrTheBuildsCheckoutWhereverTheWorkIs) {
  const fs::path built(SIVO_BUILD_SOURCE_DIR);
  ASSERT_TRUE(is_app_source_root(built)) << built;
  sivo::testing::TempDir planted;
  planted.write(std::string(kOwnSourceMarker), "// a copy of the program\n");
  planted.write("nested/" + std::string(kOwnSourceMarker), "// a copy inside the copy\n");
  const fs::path before = fs::current_path();
  const MapEnv unset;
  for (const fs::path& working : {planted.path(), planted.path() / "nested" / "src" / "operator"}) {
    fs::current_path(working);
    EXPECT_EQ(find_app_source_root(unset), built) << "working in " << working;
  }
  fs::current_path(before);
  EXPECT_EQ(find_app_source_root(MapEnv{{"SIVO_SOURCE_ROOT", planted.path().string()}}), planted.path());
  EXPECT_EQ(find_app_source_root(MapEnv{{"SIVO_SOURCE_ROOT", " "}}), built) << "a blank setting is unset";
  // Any checkout still reads as one of this program's, whoever's it is.
  EXPECT_TRUE(is_app_source_root(planted.path() / "nested"));
  EXPECT_FALSE(is_app_source_root(planted.path() / "nested" / "src"));
}

TEST(RequestText, OwnSourceDeliverableAndGame) {
  const auto root = find_app_source_root();
  ASSERT_TRUE(root) << "the build's own checkout is a source root";
  EXPECT_TRUE(is_app_source_root(*root));
  RequestRead none;
  RequestRead own;
  own.changes_its_own_program = Tristate::yes;
  RequestRead own_no_files = own;
  own_no_files.changes_files = Tristate::no;
  struct Case {
    std::string request;
    RequestRead read;
    bool own_source;
  } const cases[] = {
      {"fix " + (*root / "src/operator").string() + " please", none, true},
      {"look at src/operator for the bug", none, true},
      {"tidy notes/ today", none, false},
      {"improve yourself", own, true},
      {"improve yourself", own_no_files, false},
      {"write a poem", none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_aims_at_own_source(c.request, c.read), c.own_source) << c.request;

  RequestRead game;
  game.makes = "game";
  RequestRead words;
  words.makes = "words";
  EXPECT_TRUE(request_makes_game("make a snake game", game));
  EXPECT_FALSE(request_makes_game("make a snake game and run cargo check", game));
  EXPECT_TRUE(request_makes_deliverable("make a snake game", game));
  EXPECT_FALSE(request_makes_deliverable("write a poem", words));
  EXPECT_FALSE(request_makes_deliverable("make a game", none)) << "nothing known is made";
  EXPECT_FALSE(request_makes_deliverable("fix the bug in app/main.py", game)) << "a named project file is code work";
  EXPECT_TRUE(request_names_file_path("open /srv/data"));
  EXPECT_TRUE(request_names_file_path("edit index.html now"));
  EXPECT_TRUE(request_names_file_path("tidy up ~/notes please"));
  EXPECT_TRUE(request_names_file_path("edit ./notes"));
  EXPECT_FALSE(request_names_file_path("look in ~/ for it")) << "the home folder alone names no file";
  EXPECT_FALSE(request_names_file_path("visit https://example.org/page and tell me"));
  EXPECT_FALSE(request_names_file_path("make it faster"));
}

TEST(RequestText, RequestNamedFolders) {
  sivo::testing::TempDir dir;
  const fs::path photos = dir.path() / "Photos", sorted = dir.path() / "SORTIERT-Ä", spaced = dir.path() / "My Shots";
  for (const auto& folder : {photos, sorted, spaced}) fs::create_directories(folder);
  std::ofstream(dir.path() / "file.txt") << "x";
  const std::string p = photos.string(), s = sorted.string(), m = spaced.string();
  // Lower case throughout, beyond ASCII too ("Ä" becomes "ä").
  const auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text::replace_all(t, "Ä", "ä");
  };
  struct Case {
    std::string request;
    std::vector<std::string> folders;
  } const cases[] = {
      {"## Operator request\nmove \"" + p + "\", into «" + s + "»。", {lower(p), lower(s)}},
      {"sort (" + p + ") and again " + p + "/ then " + s, {lower(p), lower(s)}},
      {"copy " + (dir.path() / "file.txt").string() + " to " + (dir.path() / "missing").string(), {}},
      {"tidy a/b and ./x", {}},
      // After the desktop mark the values between ":" and ";" count whole, blanks included.
      {"tidy " + p + " [Desktop context] open folder: " + m + "... ; selected: " + s, {lower(p), lower(s), lower(m)}},
      {"tidy " + m, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(request_named_folders(c.request), c.folders) << c.request;
}

TEST(RequestText, OwnSourceTask) {
  RequestRead unanswered;
  RequestRead no_files;
  no_files.changes_files = Tristate::no;
  EXPECT_TRUE(is_own_source_repo_task("integrate a new weather panel", unanswered));
  EXPECT_FALSE(is_own_source_repo_task("integrate a new weather panel", no_files));
  EXPECT_FALSE(is_own_source_repo_task("write a poem", unanswered));
}

TEST(OwnSourceAims, TheSourceMapNamesTheRootAndFiveEditTargets) {
  const std::string block = format_skill_integration_source_map(std::filesystem::path("/src/sivo"));
  EXPECT_EQ(block,
            "- Sivo source root: `/src/sivo`\n"
            "- skill package: `/src/sivo/skills/frontend_design/SKILL.md` (write_file is acceptable; parent "
            "directories are created automatically)\n"
            "- design guidance: `/src/sivo/app/src/DESIGN.md` (edit_file after read_file)\n"
            "- operator routing/contract: `/src/sivo/src/operator/entry/operator_run.cpp` (edit_file or "
            "apply_patch after read_file/search_content)\n"
            "- skills router: `/src/sivo/src/operator/run/run_skills.cpp` (edit_file after "
            "read_file/search_content)\n"
            "- Playwright/user smoke test: `/src/sivo/tests/main_chat_frontend_design_skill_smoke.py` (write_file "
            "is acceptable)");
  // Without a root every path starts at ".".
  const std::string nowhere = format_skill_integration_source_map(std::nullopt);
  const std::vector<std::string_view> lines = text::split_lines(nowhere);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "- Sivo source root: `.`");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find(": `./"), std::string_view::npos) << lines[i];
}

}  // namespace
}  // namespace sivo::operator_
