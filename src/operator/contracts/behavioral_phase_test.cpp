#include "operator/contracts/behavioral_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::contracts {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> stems(const std::vector<SourceFile>& modules) {
  std::set<std::string> out;
  for (const SourceFile& m : modules) out.insert(m.path);
  return out;
}

TEST(SourceModules, PythonFilesBelowTheFolderWithoutHiddenEnvironmentOrBuildFolders) {
  sivo::testing::TempDir dir;
  const fs::path root = dir.path();
  put(root / "app.py", "x = 1\n");
  put(root / "pkg" / "models.py", "class User:\n    pass\n");
  put(root / "notes.txt", "not python\n");
  put(root / "binary.py", std::string("\xff\xfe\x00", 3));
  for (const char* skipped : {".git", ".hidden", "node_modules", "__pycache__", "venv", ".venv", "site-packages",
                              "target"})
    put(root / skipped / "inside.py", "y = 2\n");
  const std::vector<SourceFile> modules = collect_source_modules(root);
  EXPECT_EQ(stems(modules), (std::set<std::string>{"app", "models"}));
  const auto models = std::ranges::find(modules, std::string("models"), &SourceFile::path);
  ASSERT_NE(models, modules.end());
  EXPECT_EQ(models->text, "class User:\n    pass\n");
}

TEST(SourceModules, AtMostSixtyFiles) {
  sivo::testing::TempDir dir;
  for (int i = 0; i < 70; ++i) put(dir.path() / ("m" + std::to_string(i) + ".py"), "pass\n");
  EXPECT_EQ(collect_source_modules(dir.path()).size(), 60u);
  EXPECT_TRUE(collect_source_modules(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace sivo::operator_::contracts
