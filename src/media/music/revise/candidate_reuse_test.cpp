#include "media/music/revise/candidate_reuse.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

TEST(CandidateReuse, TheCritiqueNamesACandidateOnlyRightAfterReusePromoteOrAccept) {
  const struct {
    const char* instruction;
    std::optional<int> number;
  } cases[] = {
      {"Looks fine after all. Reuse candidate #2.", 2},
      {"please PROMOTE candidate: 4", 4},
      {"accept candidate 1, it is right", 1},
      {"candidate 2 is fine", std::nullopt},
      {"reuse candidate 5", std::nullopt},
      {"reuse the candidate 2", std::nullopt},
      {"reuse candidate two", std::nullopt},
      {"reuse candidate", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_candidate_number(c.instruction), c.number) << c.instruction;
}

TEST(CandidateReuse, TheArchivedFileIsFoundInTakesThenInTheRejectedFrames) {
  sivo::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "rejected-director-frames");
  std::filesystem::create_directories(dir.path() / "takes");
  std::ofstream(dir.path() / "rejected-director-frames" / "shot_002_candidate_03.png") << "png";
  EXPECT_EQ(find_director_frame_candidate(dir.path(), "shot_002", 3),
            dir.path() / "rejected-director-frames" / "shot_002_candidate_03.png");
  std::ofstream(dir.path() / "takes" / "director_shot_002_candidate_03.png") << "png";
  EXPECT_EQ(find_director_frame_candidate(dir.path(), "shot_002", 3),
            dir.path() / "takes" / "director_shot_002_candidate_03.png");
  EXPECT_EQ(find_director_frame_candidate(dir.path(), "shot_002", 2), std::nullopt);
  EXPECT_EQ(find_director_frame_candidate(dir.path(), "../takes/director_shot_002", 3), std::nullopt);
}

TEST(CandidateReuse, ScoresAreReadUpToTheNextCommaOrBlank) {
  const std::string e = "Director frame rejected: visual=0.850, lyric=0.700, object_integrity=0.9 text_free=true.";
  EXPECT_DOUBLE_EQ(check_score(e, "visual"), 0.85);
  EXPECT_DOUBLE_EQ(check_score(e, "object_integrity"), 0.9);
  EXPECT_DOUBLE_EQ(check_score(e, "composition"), 0);
  EXPECT_DOUBLE_EQ(check_score("visual=high", "visual"), 0);
}

const std::string kPassingScores =
    "Director frame rejected: visual=0.900, lyric=0.800, composition=0.850, anatomy=0.950, object_integrity=0.950, "
    "text_free=true. ";
const std::string kInspection =
    "I inspected it: one single continuous physical scene from one camera, not a collage, not a panel grid. Reuse "
    "candidate 2.";

TEST(CandidateReuse, AnInspectionOverridesOnlyNarrowFalseRejectionsOfStoryShots) {
  const json no_log = json::array();
  // Scores at their floors, a split-screen complaint, the inspection phrases: overridden.
  auto made = inspected_candidate_override(kPassingScores + "The frame looks like a split screen.", kInspection,
                                           no_log, "shot_002", 2, false);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)["passed"], true);
  EXPECT_EQ((*made)["human_reviewed_reuse"], true);
  EXPECT_NE((*made)["reason"].get<std::string>().find("Explicitly inspected archived candidate"), std::string::npos);

  // The performer's identity is never overridden.
  EXPECT_FALSE(inspected_candidate_override(kPassingScores + "split screen", kInspection, no_log, "shot_002", 2, true));
  // Without "i inspected", or with a low score and no complaint the override knows, it stands.
  EXPECT_FALSE(inspected_candidate_override(kPassingScores + "split screen",
                                            "single continuous physical scene, not a collage, not a panel", no_log,
                                            "shot_002", 2, false));
  EXPECT_FALSE(inspected_candidate_override("Director frame rejected: visual=0.500, text_free=true. split screen",
                                            kInspection, no_log, "shot_002", 2, false));
  // Scores that pass but a complaint of another kind: the rejection stands.
  EXPECT_FALSE(inspected_candidate_override(kPassingScores + "The lamp is missing.", kInspection, no_log, "shot_002",
                                            2, false));
}

TEST(CandidateReuse, OperatorVerifiedPixelsNeedFiveHundredCharacters) {
  const json no_log = json::array();
  auto statement = [](size_t length) {
    std::string s = "Operator verified pixels. " + kInspection + " ";
    s.resize(length, 'x');
    return s;
  };
  const std::string e = "Director frame rejected: split screen.";
  EXPECT_FALSE(inspected_candidate_override(e, statement(499), no_log, "shot_002", 2, false));
  auto made = inspected_candidate_override(e, statement(500), no_log, "shot_002", 2, false);
  ASSERT_TRUE(made.has_value());
  EXPECT_NE((*made)["reason"].get<std::string>().find("Operator-verified exact pixels"), std::string::npos);
}

TEST(CandidateReuse, TheBestArchivedRejectionOfTheSameCandidateIsJudged) {
  // The check's own text has no scores; the archived rejection with the higher visual score passes.
  const json log = json::array({
      {{"decision", "rejected"}, {"shot_id", "shot_002"}, {"candidate", 2}, {"reason", "visual=0.70, text_free=true"}},
      {{"decision", "rejected"},
       {"shot_id", "shot_002"},
       {"candidate", 2},
       {"reason", "visual=0.85, lyric=0.8, composition=0.8, anatomy=0.9, object_integrity=0.9, text_free=true"}},
      {{"decision", "rejected"}, {"shot_id", "shot_002"}, {"candidate", 2}, {"reason", "visual=0.80"}},
  });
  const std::string e = "Audit response ended after complete boolean verdict";
  EXPECT_TRUE(inspected_candidate_override(e, kInspection, log, "shot_002", 2, false).has_value());
  EXPECT_FALSE(inspected_candidate_override(e, kInspection, log, "shot_002", 3, false).has_value());
  EXPECT_FALSE(inspected_candidate_override(e, kInspection, log, "shot_001", 2, false).has_value());
}

TEST(CandidateReuse, TheReusedFrameReplacesTheShotsFrameAndKeepsShotOrder) {
  json project{{"director_frames",
                {{{"shot_index", 3}, {"path", "c"}},
                 {{"path", "loose"}},
                 {{"shot_index", 1}, {"path", "old"}},
                 {{"shot_index", 0}, {"path", "a"}}}}};
  install_reused_director_frame(project, 1, json{{"shot_index", 1}, {"path", "new"}}, json{{"decision", "accepted_reuse"}});
  std::vector<std::string> paths;
  for (const json& frame : project["director_frames"]) paths.push_back(frame["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "new", "c", "loose"}));
  EXPECT_EQ(project["review_log"], json::array({{{"decision", "accepted_reuse"}}}));
}

}  // namespace
}  // namespace sivo::media::music
