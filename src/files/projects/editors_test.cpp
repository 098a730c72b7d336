#include "files/projects/editors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::files {
namespace {

namespace fs = std::filesystem;

void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

// The editors come in table order, each from the first search folder that holds a program of its
// name; a folder, a file that cannot be run and a pipe by that name are no editor.
TEST(InstalledEditors, TableOrderFirstFolderAndOnlyRunnableFiles) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  make_program(b / "codium");
  make_program(a / "codium");
  make_program(b / "cursor");
  make_program(a / "code", fs::perms::owner_read | fs::perms::owner_write);
  make_program(b / "code");
  fs::create_directories(a / "code-insiders");
  fs::create_directories(b);
  ASSERT_EQ(::mkfifo((b / "code-insiders").c_str(), 0755), 0);
  make_program(c / "code-insiders");

  const MapEnv env{{"PATH", "::" + a.string() + ":" + b.string() + ":" + c.string() + ":"}};
  const std::vector<InstalledEditor> found = list_installed_editors(env);
  ASSERT_EQ(found.size(), 4u);
  const std::tuple<std::string, std::string, fs::path> expected[] = {
      {"cursor", "Cursor", b / "cursor"},
      {"code", "VS Code", b / "code"},
      {"code-insiders", "VS Code Insiders", c / "code-insiders"},
      {"codium", "VSCodium", a / "codium"},
  };
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].id, std::get<0>(expected[i]));
    EXPECT_EQ(found[i].name, std::get<1>(expected[i]));
    EXPECT_EQ(found[i].path, std::get<2>(expected[i]).string());
  }
  EXPECT_TRUE(list_installed_editors(MapEnv{}).empty()) << "no search path, no editor";
}

}  // namespace
}  // namespace sivo::files
