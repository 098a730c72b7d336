#include "app/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/testing/app_fixtures.h"

namespace sivo::app {
namespace {

TEST(DataDir, ResolutionOrder) {
  EXPECT_EQ(app_local_data_dir(MapEnv{{"SIVO_APP_DATA_DIR", "  /srv/data  "}, {"HOME", "/home/u"}}),
            "/srv/data");
  EXPECT_EQ(app_local_data_dir(MapEnv{{"SIVO_APP_DATA_DIR", "   "}, {"HOME", "/home/u"}}),
            std::filesystem::path("/home/u/.local/share") / kApplicationIdentifier);
  EXPECT_EQ(app_local_data_dir(MapEnv{{"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}),
            std::filesystem::path("/x") / kApplicationIdentifier);
  EXPECT_EQ(app_local_data_dir(MapEnv{}), std::filesystem::path(".") / kApplicationIdentifier);
}

TEST(DataDir, CreatesPrivateFoldersAndKeepsExistingOnes) {
  testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const auto folder = tmp.path() / "a" / "b";
  ASSERT_TRUE(create_data_dir(folder).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(create_data_dir(folder).has_value());
}

TEST(DataDir, FileInTheWayIsAnError) {
  testing::TempDir tmp;
  const auto blocker = tmp.path() / "file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  auto result = create_data_dir(blocker / "sub");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message.rfind("failed to create app data dir \"", 0), 0u)
      << result.error().message;
  auto same = create_data_dir(blocker);
  ASSERT_FALSE(same.has_value());
}

}  // namespace
}  // namespace sivo::app
