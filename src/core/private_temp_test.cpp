// The private temporary folder on real folders: created private, tightened, and refused when a
// link, a file or another user's folder stands in its place.
#include "core/private_temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

mode_t private_temp_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PrivateTempRoot, CreatesAPrivateFolderAndTightensALooseOne) {
  TempDir data;
  auto root = ensure_private_temp_root(data.path());
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, data.path() / "tmp");
  EXPECT_EQ(private_temp_mode_of(*root), 0700u);

  ASSERT_EQ(::chmod(root->c_str(), 0777), 0);
  auto again = ensure_private_temp_root(data.path());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(private_temp_mode_of(*again), 0700u);
}

TEST(PrivateTempRoot, RefusesWhatIsNotOurOwnFolder) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& data, const fs::path& elsewhere);
    const char* reason;
  };
  const Case cases[] = {
      {"symbolic link to a folder",
       [](const fs::path& data, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, data / "tmp");
       },
       "is a symbolic link"},
      {"plain file", [](const fs::path& data, const fs::path&) { std::ofstream(data / "tmp") << "x"; },
       "is not a folder"},
      {"folder of another user",
       [](const fs::path& data, const fs::path&) {
         fs::create_directory(data / "tmp");
         ASSERT_EQ(::chown((data / "tmp").c_str(), 65534, 65534), 0);
       },
       "is owned by another user"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data, elsewhere;
    c.plant(data.path(), elsewhere.path());
    auto root = ensure_private_temp_root(data.path());
    ASSERT_FALSE(root);
    EXPECT_NE(root.error().message.find(c.reason), std::string::npos) << root.error().message;
  }
}

TEST(PrivateTempRoot, RefusesAMissingOrForeignDataFolder) {
  TempDir dir;
  EXPECT_FALSE(ensure_private_temp_root(dir.path() / "missing"));
  EXPECT_FALSE(ensure_private_temp_root(fs::path{}));
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  auto root = ensure_private_temp_root(dir.path());
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message.find("owned by another user"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
}

TEST(PrivateTempRoot, WorkFoldersAreNewPrivateAndDistinct) {
  TempDir data;
  auto root = ensure_private_temp_root(data.path());
  ASSERT_TRUE(root);
  auto a = make_private_temp_dir(*root, "sivo-worktree-");
  auto b = make_private_temp_dir(*root, "sivo-worktree-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), *root);
  EXPECT_TRUE(a->filename().string().starts_with("sivo-worktree-"));
  EXPECT_EQ(private_temp_mode_of(*a), 0700u);
  EXPECT_TRUE(fs::is_empty(*a));
  EXPECT_FALSE(make_private_temp_dir(*root, "../escape-"));
}

}  // namespace
}  // namespace sivo
