#include "files/projects/file_projects.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

TEST(FileProjects, SlugsAreShortPlainNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"  My Cool_Project! ", "my-cool-project"},
      {"\xC3\x89t\xC3\xA9 2024", "t-2024"},
      {"../../etc", "etc"},
      {"***", "project-77"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(project_slug(name, 77), slug) << name;
  EXPECT_LE(project_slug(std::string(200, 'a'), 1).size(), 65u);
}

TEST(FileProjects, AFreeNameEndsEvenForALongBase) {
  TempDir dir;
  fs::create_directory(dir.path() / "demo");
  EXPECT_EQ(free_project_name(dir.path(), "demo"), "demo-2");
  const std::string base = project_slug(std::string(70, 'x'), 1);
  fs::create_directory(dir.path() / base);
  const std::string next = free_project_name(dir.path(), base);
  EXPECT_NE(next, base);
  EXPECT_EQ(project_slug(next, 1), next) << "the suffixed name survives the slug";
}

TEST(FileProjects, TheManifestKeepsWhatItIsGivenAndTheWalkEndsOnALinkCycle) {
  TempDir dir;
  const fs::path project = dir.path() / "demo";
  fs::create_directories(project / "assets/images");
  std::ofstream(project / "assets/images/a.png") << "png";
  std::ofstream(dir.path() / "outside.png") << "no";
  fs::create_directory_symlink(project, project / "assets/loop");
  ASSERT_TRUE(write_project_manifest(project,
                                     json{{"id", "other"},
                                          {"created_at", "2020-01-01T00:00:00Z"},
                                          {"assets", json::array({json{{"path", "../outside.png"}}})}},
                                     "2026-01-01T00:00:00Z")
                  .has_value());
  const json m = read_project_manifest(project, "now");
  EXPECT_EQ(m["id"], "demo");
  EXPECT_EQ(m["created_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(m["name"], "demo");
  EXPECT_TRUE(read_whole_file(project / "sivo-project.json").value_or("").ends_with("}\n"));
  const json summary = scan_file_project(project, false, "now");
  ASSERT_EQ(summary["assets"].size(), 1u) << "the declared file outside is left out: " << summary;
  EXPECT_EQ(summary["assets"][0]["path"], "assets/images/a.png");
  EXPECT_EQ(summary["assets"][0]["type"], "image");
  EXPECT_EQ(summary["has_manifest"], true);
}

// Declared assets come first in path order and keep their own keys; a file both declared and
// found under assets/ is listed once; folders, links and files without a kind never count; the
// walk of assets/ stops at 1000 files while the size counts every file.
TEST(FileProjects, DeclaredAssetsComeFirstOnceAndTheWalkOfAssetsIsBounded) {
  TempDir dir;
  const fs::path project = dir.path() / "my-demo";
  fs::create_directories(project / "assets/bulk");
  fs::create_directories(project / "art/folder.png");
  std::ofstream(project / "art/logo.png") << "12345";
  std::ofstream(project / "art/notes.txt") << "x";
  std::ofstream(project / "assets/song.mp3") << "abc";
  fs::create_symlink(project / "art/logo.png", project / "art/link.png");
  for (int i = 0; i < 1200; ++i) std::ofstream(project / "assets/bulk" / (std::to_string(i) + ".png")) << "p";
  const json declared = json::array({
      json{{"path", "/assets\\song.mp3"}, {"type", "music"}, {"role", "theme"}, {"size", 999}},
      json{{"path", "art/logo.png"}, {"name", "Logo"}, {"reusable", false}},
      json{{"path", "art/folder.png"}},
      json{{"path", "art/link.png"}},
      json{{"path", "art/notes.txt"}},
      json{{"nopath", true}},
  });
  ASSERT_TRUE(write_project_manifest(project, json{{"name", 5}, {"assets", declared}}, "t0").has_value());
  const json summary = scan_file_project(project, false, "now");
  EXPECT_EQ(summary["name"], "my-demo") << "a name that is not text gives the folder name";
  EXPECT_EQ(summary["asset_count"], 6u);
  const json& assets = summary["assets"];
  // Two declared files, then what the walk of assets/ found past them: 1000 files, less the song
  // when the walk reached it before the bulk folder ran out its limit.
  ASSERT_GE(assets.size(), 2u + 999u);
  ASSERT_LE(assets.size(), 2u + 1000u) << "the walk of assets/ stops at 1000 files";
  EXPECT_EQ(assets[0]["path"], "art/logo.png");
  EXPECT_EQ(assets[0]["name"], "Logo");
  EXPECT_EQ(assets[0]["reusable"], false);
  EXPECT_EQ(assets[0]["type"], "image");
  EXPECT_EQ(assets[0]["size"], 5u);
  EXPECT_EQ(assets[0]["project_id"], "my-demo");
  EXPECT_EQ(assets[0]["project_name"], "my-demo");
  EXPECT_EQ(assets[0]["absolute_path"], fs::canonical(project / "art/logo.png").string());
  EXPECT_EQ(assets[1]["path"], "assets/song.mp3");
  EXPECT_EQ(assets[1]["type"], "music");
  EXPECT_EQ(assets[1]["role"], "theme");
  EXPECT_EQ(assets[1]["size"], 3u) << "the size is always the file's own";
  size_t songs = 0;
  for (const json& a : assets) songs += a["path"] == "assets/song.mp3";
  EXPECT_EQ(songs, 1u);
  const uint64_t manifest = fs::file_size(project / "sivo-project.json");
  EXPECT_EQ(summary["size"], 5u + 1u + 3u + 1200u + manifest) << "every regular file, links left out";
}

}  // namespace
}  // namespace sivo::files
