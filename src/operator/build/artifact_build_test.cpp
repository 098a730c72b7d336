#include "operator/build/artifact_build.h"

#include <gtest/gtest.h>

#include "operator/run/dispatch.h"
#include "operator/run/interactive_outcome.h"

namespace sivo::operator_::build {
namespace {

TEST(ArtifactBuild, SwitchesAndTargets) {
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{}));
  EXPECT_FALSE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", " Off "}}));
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", "maybe"}}));
  EXPECT_TRUE(mentions_combat("keep your HEALTH up"));
  EXPECT_TRUE(mentions_combat("an attacker appears"));
  EXPECT_FALSE(mentions_combat("a calm puzzle"));
  EXPECT_TRUE(operator_::is_model_directed_incomplete("MODEL_DIRECTED_BUILD_INCOMPLETE: x"));
  EXPECT_FALSE(operator_::is_model_directed_incomplete("model_directed_build_incomplete: x"));
}

// Where a page build writes, from the named outputs and the build folder.
TEST(ArtifactBuild, ThePageTargetIsAnIndexPageFirstAndStaysInAPlaceTheBuildMayWrite) {
  struct Case {
    std::vector<std::string> named;
    const char* build_dir;
    const char* target;
  };
  const Case cases[] = {
      {{}, "/tmp/b", "/tmp/b/index.html"},
      {{"notes.txt"}, "/tmp/b", "/tmp/b/index.html"},
      {{"notes.txt", "site/Game.HTML"}, "/tmp/b", "/tmp/b/site/Game.HTML"},
      {{"about.html", "index.html"}, "/tmp/b", "/tmp/b/index.html"},
      {{"about.html", "INDEX.HTML"}, "/tmp/b", "/tmp/b/about.html"},
      {{"/tmp/elsewhere/game.html"}, "/srv/b", "/tmp/elsewhere/game.html"},
      {{"/home/ana/site/game.html"}, "/srv/b", "/home/ana/site/game.html"},
      {{"/srv/b/pages/game.html"}, "/srv/b", "/srv/b/pages/game.html"},
      {{"/mnt/other/game.html"}, "/srv/b", "/srv/b/game.html"},
      {{"/mnt/other/GAME.HTML"}, "/srv/b", "/srv/b/index.html"},
      {{"/srv/bb/game.html"}, "/srv/b", "/srv/b/game.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    BuildArtifactRequest request{.build_dir = c.build_dir, .named_outputs = c.named};
    EXPECT_EQ(artifact_target_path(request), std::filesystem::path(c.target));
  }
}

// A page build expects a live canvas only for a real-time 3D page or game; a read that names no
// kind of build is read as the page the build makes.
TEST(ArtifactBuild, APageBuildExpectsACanvasForARealTime3dPageOrGame) {
  struct Case {
    Tristate real_time_3d;
    std::string makes;
    bool is_game;
    bool expects;
  };
  for (const Case& c :
       {Case{Tristate::yes, "web_page", false, true}, Case{Tristate::yes, "game", true, true},
        Case{Tristate::yes, "", false, true}, Case{Tristate::yes, "", true, true},
        Case{Tristate::yes, "three_d_model", false, false}, Case{Tristate::yes, "document", false, false},
        Case{Tristate::no, "game", true, false}, Case{Tristate::unknown, "", true, false}}) {
    RequestRead read;
    read.real_time_3d = c.real_time_3d;
    read.makes = c.makes;
    EXPECT_EQ(page_build_expects_canvas(read, c.is_game), c.expects) << c.makes << " game=" << c.is_game;
  }
  RequestRead unnamed;
  EXPECT_EQ(page_build_read(unnamed, true).makes, "game");
  EXPECT_EQ(page_build_read(unnamed, false).makes, "web_page");
  unnamed.makes = "document";
  EXPECT_EQ(page_build_read(unnamed, true).makes, "document") << "a named kind is kept";
}

}  // namespace
}  // namespace sivo::operator_::build
