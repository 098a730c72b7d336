#include "operator/code_checks/file_readers.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::code_checks {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace sivo::operator_::code_checks
