#include "app/source_root.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/app_fixtures.h"

namespace sivo::app {
namespace {

TEST(SourceRoot, EnvThenAncestorsThenBuildFolder) {
  testing::TempDir tmp;
  const auto tree = tmp.path() / "tree";
  std::filesystem::create_directories(tree / "server" / "ui");
  const auto exe_dir = tree / "build" / "dev" / "src" / "app";
  std::filesystem::create_directories(exe_dir);
  const auto other = tmp.path() / "other";
  std::filesystem::create_directories(other / "server" / "ui");

  EXPECT_EQ(resolve_source_root(MapEnv{{"SIVO_SOURCE_ROOT", other.string()}}, exe_dir, "/built"), other);
  // A root without server/ui is passed over.
  EXPECT_EQ(resolve_source_root(MapEnv{{"SIVO_SOURCE_ROOT", tmp.path().string()}}, exe_dir, "/built"), tree);
  EXPECT_EQ(resolve_source_root(MapEnv{}, exe_dir, "/built"), tree);
  // More than 7 ancestors away is not found.
  const auto deep = tree / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h";
  std::filesystem::create_directories(deep);
  EXPECT_EQ(resolve_source_root(MapEnv{}, deep, "/built"), "/built");
}

TEST(UiDir, EnvMustNameADirectory) {
  testing::TempDir tmp;
  const auto file = tmp.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(resolve_ui_dir(MapEnv{{"SIVO_UI_DIR", tmp.path().string()}}, "/src"), tmp.path());
  EXPECT_EQ(resolve_ui_dir(MapEnv{{"SIVO_UI_DIR", file.string()}}, "/src"),
            std::filesystem::path("/src/server/ui"));
  EXPECT_EQ(resolve_ui_dir(MapEnv{}, "/src"), std::filesystem::path("/src/server/ui"));
}

}  // namespace
}  // namespace sivo::app
