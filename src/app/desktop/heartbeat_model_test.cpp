#include "app/desktop/heartbeat_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::app::desktop {
namespace {

std::string heartbeat_test_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HeartbeatModel, CopiedOnceUnderItsNameOnly) {
  sivo::testing::TempDir dir;
  const auto resources = dir.path() / "bin";
  const auto models = dir.path() / "data" / "models";
  std::filesystem::create_directories(resources / "models");
  std::ofstream(resources / "models" / kHeartbeatModelFile) << "bundled";

  install_heartbeat_model(resources, models);
  EXPECT_EQ(heartbeat_test_read(models / kHeartbeatModelFile), "bundled");
  EXPECT_FALSE(std::filesystem::exists(models / (std::string(kHeartbeatModelFile) + ".partial")));

  // A model already present is kept, even when the program's folder holds another file.
  std::ofstream(resources / "models" / kHeartbeatModelFile) << "newer";
  install_heartbeat_model(resources, models);
  EXPECT_EQ(heartbeat_test_read(models / kHeartbeatModelFile), "bundled");

  // Nothing bundled: nothing copied, and the models folder still exists.
  const auto other = dir.path() / "other" / "models";
  install_heartbeat_model(dir.path() / "nowhere", other);
  EXPECT_TRUE(std::filesystem::is_directory(other));
  EXPECT_FALSE(std::filesystem::exists(other / kHeartbeatModelFile));
}

}  // namespace
}  // namespace sivo::app::desktop
