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

}  // namespace
}  // namespace sivo::files
