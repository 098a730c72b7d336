#include "media/music/plan/shot_references.h"

#include <gtest/gtest.h>

namespace sivo::media::music {
namespace {

using nlohmann::json;

TEST(ShotReferences, WordsNamingShotsGiveZeroBasedIndices) {
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"Redo shot_3 and SHOT_10, keep shot_0", {2, 9}},
      {"fix shot_2 and SHOT_5", {1, 4}},
      {"shot_two, shots_4, Shot_3, shot_", {}},
      {"(shot_1)shot_1", {0, 0}},
      {"shot_99999999999", {}},
  };
  for (const auto& [words, indices] : cases) EXPECT_EQ(parse_shot_references(words), indices) << words;
}

TEST(ShotReferences, ReusingAnArchivedCandidateIsReadFromItsWords) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"Please reuse candidate #2 for shot_3", 2},  {"PROMOTE candidate: 4.", 4},
      {"accept candidate 5", std::nullopt},         {"candidate 2", std::nullopt},
      {"keep candidate 2", std::nullopt},           {"reuse candidate two", std::nullopt},
      {"accept candidate 1, reuse candidate 3", 1},
  };
  for (const auto& [words, number] : cases) EXPECT_EQ(requested_candidate_number(words), number) << words;
}

TEST(ShotReferences, CritiqueScoreAndRevisionLines) {
  EXPECT_DOUBLE_EQ(critique_visual_score({{"reason", "visual=0.82, identity=0.9"}}), 0.82);
  // A blank ends the number as a comma does: the rejections a reuse compares are written that way too.
  EXPECT_DOUBLE_EQ(critique_visual_score({{"reason", "visual=0.82 identity"}}), 0.82);
  EXPECT_DOUBLE_EQ(critique_visual_score({{"reason", "Director frame rejected: visual=high, lyric=0.9"}}),
                   0.0);
  // The whole word up to the comma or blank must be the number: a number with more after it is none.
  EXPECT_DOUBLE_EQ(critique_visual_score({{"reason", "visual=0.82. Then"}}), 0.0);
  EXPECT_DOUBLE_EQ(critique_visual_score({{"reason", "visual=0.9x, lyric=0.9"}}), 0.0);
  EXPECT_DOUBLE_EQ(critique_visual_score({{"reason", 3}}), 0.0);
  EXPECT_DOUBLE_EQ(critique_visual_score(json::object()), 0.0);
  const json shots =
      json::array({{{"start", 1.5}, {"shot_id", "shot_001"}, {"identity_required", true}, {"lyric", "la"}},
                   {{"identity_required", "yes"}}});
  const auto lines = revision_shot_lines({1, 7, 0}, shots);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_DOUBLE_EQ(lines[0].first, 0.0);
  EXPECT_EQ(lines[0].second, "shot [STORY ONLY: the supplied performer must not appear] \u2014 instrumental");
  EXPECT_DOUBLE_EQ(lines[1].first, 1.5);
  EXPECT_EQ(lines[1].second,
            "shot_001 [PERFORMER: show exactly one recognisable supplied performer] \u2014 la");
}

}  // namespace
}  // namespace sivo::media::music
