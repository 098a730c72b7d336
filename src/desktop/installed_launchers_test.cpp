#include "desktop/installed_launchers.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::desktop {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

TEST(InstalledLaunchers, EntriesAreScoredByWhereTheNameAppears) {
  TempDir dir;
  dir.write("prefix/drive_c/.keep", "");
  const std::string live_prefix = (dir.path() / "prefix").string();
  struct Case {
    const char* file;
    std::string body;
    int bonus;
    std::optional<int> score;  // none: the entry does not name the application
    bool stale;
  } cases[] = {
      // File name 20, Exec 8, one word 10, Type 2, folder 2.
      {"xev.desktop", "[Desktop Entry]\nType=Application\nName=Event Tester\nExec=xev -geometry 5x5\n", 2, 42,
       false},
      // Name 30, file 20, Exec 8, Comment 5, one word 10, Type 2, Desktop folder 8.
      {"xev.desktop", "Type=Application\nName=Xev\nExec=xev\nComment=Shows xev events\n", 8, 83, false},
      {"uninstall-xev.desktop", "Name=Uninstall Xev\nExec=xev-remove\n", 0, 30 + 20 + 8 + 10 - 50, false},
      {"xev-mime.desktop", "Exec=xev %f\n", 0, 20 + 8 + 10 - 40, false},
      {"xev.desktop", "Exec=xev\nNoDisplay=true\n", 0, 20 + 8 + 10 - 25, false},
      {"xev.desktop", "Exec=xev\nPath=" + dir.path().string() + "\n", 0, 20 + 8 + 10 + 5, false},
      {"xev.desktop", "Exec=xev\nPath=/nonexistent/sivo-folder\n", 0, 20 + 8 + 10 - 45, true},
      {"xev.desktop", "Exec=env WINEPREFIX=\"/nonexistent/pfx\" wine xev.exe\n", 0, 20 + 8 + 10 - 80, true},
      {"xev.desktop", "Exec=env WINEPREFIX=" + live_prefix + " wine xev.exe\n", 0,
       20 + 8 + 10 - (live_prefix.starts_with("/tmp/") ? 15 : 0), false},
      {"other.desktop", "Name=Calculator\nExec=galculator\n", 8, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto scored = score_launcher(fs::path("/apps") / c.file, c.body, {"xev"}, c.bonus);
    ASSERT_EQ(scored.has_value(), c.score.has_value()) << c.file << "\n" << c.body;
    if (!scored) continue;
    EXPECT_EQ(scored->score, *c.score) << c.file << "\n" << c.body;
    EXPECT_EQ(scored->stale, c.stale) << c.file << "\n" << c.body;
  }
  // Two words that name the application each count.
  const auto both = score_launcher("/apps/a.desktop", "Name=Free Cad\nExec=run\n", {"free", "cad"}, 0);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->score, 30 + 30 + 20);
}

TEST(InstalledLaunchers, TheBestRunnableEntryOfAnApplicationFolderIsOffered) {
  struct File {
    const char* path;  // under the test's folder: apps/ is the application folder, home/ the HOME
    const char* body;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    const char* app_name;            // "": not started
    std::vector<std::string> lines;  // each in the report; "@" stands for the test's folder
  } cases[] = {
      {"nothing names it",
       {{"apps/calc.desktop", "Name=Calculator\nExec=galculator\n"}},
       "",
       {"Installed desktop launcher route for requested tool:\n",
        "No matching installed desktop launcher found.\n"}},
      {"an installed entry starts by its plain name, its field codes left out",
       {{"apps/calc.desktop", "Name=Calculator\nExec=galculator\n"},
        {"apps/xev.desktop", "Type=Application\nName=Event Tester\nExec=xev -event keyboard %U\n"}},
       "xev",
       {"Candidate launcher: @/apps/xev.desktop (score 42)\n",
        "Launching installed desktop entry: @/apps/xev.desktop\n", "Launcher score: 42\n",
        "Exec: xev -event keyboard\n"}},
      {"of equal scores the first found stays best",
       {{"apps/xev.desktop", "Type=Application\nName=Event Tester\nExec=xev\n"},
        {"apps/xev2.desktop", "Type=Application\nName=Event Tester\nExec=xev\n"}},
       "xev",
       {"Candidate launcher: @/apps/xev2.desktop (score 42)\n"}},
      {"a stronger entry on the Desktop wins but lies outside the application folders",
       {{"apps/xev.desktop", "Type=Application\nName=Event Tester\nExec=xev\n"},
        {"home/Desktop/xev-run.desktop", "Type=Application\nName=Xev\nExec=xev\n"}},
       "",
       {"Matching launcher found but not started: @/home/Desktop/xev-run.desktop lies outside"}},
      {"a best entry whose Wine prefix is gone is stale",
       {{"apps/xev.desktop",
         "Type=Application\nName=Xev\nExec=env WINEPREFIX=/nonexistent/p wine xev.exe\n"}},
       "",
       {"(score -8, stale runtime/prefix)\n",
        "Matching launcher is stale: Wine prefix does not exist or has no drive_c for @/apps/xev.desktop\n",
        "Missing/stale WINEPREFIX: /nonexistent/p\n"}},
      {"a best entry whose working folder is gone is stale",
       {{"apps/xev.desktop", "Type=Application\nName=Xev\nExec=xev\nPath=/nonexistent/sivo-folder\n"}},
       "",
       {"Matching launcher is stale: Path does not exist for @/apps/xev.desktop\n",
        "Missing Path: /nonexistent/sivo-folder\n"}},
      {"a best entry without an Exec line",
       {{"apps/xev.desktop", "Type=Application\nName=Xev\n"}},
       "",
       {"Matching launcher has no Exec line: @/apps/xev.desktop\n"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f.path, f.body);
    const std::vector<fs::path> app_dirs = {dir.path() / "apps"};
    const LauncherChoice choice =
        choose_installed_launcher({"xev"}, launcher_folders(dir.path() / "home", app_dirs), app_dirs);
    EXPECT_EQ(choice.app_name, c.app_name) << c.what << "\n" << choice.report;
    for (std::string line : c.lines) {
      for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@'))
        line.replace(at, 1, dir.path().string());
      EXPECT_NE(choice.report.find(line), std::string::npos) << c.what << ": " << line << "\n"
                                                             << choice.report;
    }
  }
}

}  // namespace
}  // namespace sivo::desktop
