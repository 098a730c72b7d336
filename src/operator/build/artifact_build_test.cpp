#include "operator/build/artifact_build.h"

#include <gtest/gtest.h>

#include "operator/run/dispatch.h"

namespace sivo::operator_::build {
namespace {

TEST(ArtifactBuild, SwitchesAndTargets) {
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{}));
  EXPECT_FALSE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", " Off "}}));
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", "maybe"}}));
  EXPECT_TRUE(mentions_combat("keep your HEALTH up"));
  EXPECT_TRUE(mentions_combat("an attacker appears"));
  EXPECT_FALSE(mentions_combat("a calm puzzle"));
  EXPECT_TRUE(is_model_directed_incomplete("MODEL_DIRECTED_BUILD_INCOMPLETE: x"));
  EXPECT_FALSE(is_model_directed_incomplete("model_directed_build_incomplete: x"));

  BuildArtifactRequest request{.build_dir = "/tmp/b"};
  EXPECT_EQ(artifact_target_path(request), std::filesystem::path("/tmp/b/index.html"));
  request.named_outputs = {"notes.txt", "site/Game.HTML"};
  EXPECT_EQ(artifact_target_path(request), std::filesystem::path("/tmp/b/site/Game.HTML"));
}

}  // namespace
}  // namespace sivo::operator_::build
