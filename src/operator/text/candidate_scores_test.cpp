#include "operator/text/candidate_scores.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(CandidateScores, PrimitiveControls) {
  EXPECT_EQ(score_primitive_control(
                {{"id", "box-tool"}, {"label", "Cube"}, {"surface_kind", "top_toolbar_palette"}}),
            240);
  EXPECT_EQ(score_primitive_control({{"label", "New document"}, {"id", "create"}}), -90);
  EXPECT_FALSE(mentions_3d_asset_placement({{"label", "Create new document"}}));
  EXPECT_TRUE(mentions_3d_asset_placement({{"label", "Create"}}));
  EXPECT_TRUE(mentions_3d_asset_placement({{"id", "add mesh"}}));
  EXPECT_EQ(score_primitive_control({{"label", "Insert sphere"}}), 10 + 50 + 25);
}

TEST(CandidateScores, HandlerFiles) {
  const std::string request = "The app delegates requests to api_router.py, which calls the model.";
  EXPECT_EQ(score_handler_file(request, "src/api_router.py"), std::optional<int>(100));
  EXPECT_EQ(score_handler_file("The app delegates requests to api_handler.py.", "src/router.py"), std::optional<int>(20));
  EXPECT_EQ(score_handler_file(request, "src/models.py"), std::nullopt);
  const std::string far = "request handler " + std::string(200, 'x') + " main.py";
  EXPECT_EQ(score_handler_file(far, "main.py"), std::nullopt) << "past the 160-byte window";
}

TEST(CandidateScores, AppFolders) {
  // The score reads the whole folder path, and a temporary folder's random name can hold "dog"
  // (about one run in ten thousand): the test draws again until the name holds neither word.
  std::optional<sivo::testing::TempDir> dir;
  do {
    dir.emplace();
  } while (text::contains(text::ascii_lower(dir->path().string()), "dog") ||
           text::contains(text::ascii_lower(dir->path().string()), "timer"));
  const fs::path folder = dir->path() / "focus-timer";
  fs::create_directories(folder / "data");
  std::ofstream(folder / "server.js") << "x";
  std::ofstream(folder / "data" / "timer_sessions.json") << "[]";
  EXPECT_EQ(score_app_folder("a study timer with a backend", folder), 6 + 2 + 4);
  EXPECT_EQ(score_app_folder("a dog walking page", folder), 2 + 4);
}

}  // namespace
}  // namespace sivo::operator_
