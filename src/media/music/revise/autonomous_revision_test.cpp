#include "media/music/revise/autonomous_revision.h"

#include <gtest/gtest.h>

namespace sivo::media::music {
namespace {

using nlohmann::json;

// A record whose plan has `n` shots of two seconds each.
json record_of(size_t n) {
  json shots = json::array();
  for (size_t i = 0; i < n; ++i) shots.push_back({{"start", 2.0 * i}, {"end", 2.0 * (i + 1)}});
  return json{{"plan", {{"shots", shots}}}};
}

TEST(AutonomousRevision, PassAndLimitAreReadLeniently) {
  const struct {
    json limit;
    uint64_t expect;
  } limits[] = {{json(), 2}, {0, 1}, {1, 1}, {3, 3}, {7, 3}, {"3", 2}, {-1, 2}, {2.5, 2}};
  for (const auto& c : limits) {
    json request = json::object();
    if (!c.limit.is_null()) request["autonomous_revision_limit"] = c.limit;
    EXPECT_EQ(autonomous_revision_limit(request), c.expect) << c.limit.dump();
  }
  EXPECT_EQ(autonomous_revision_pass(json{{"autonomous_revision_pass", 2}}), 2u);
  EXPECT_EQ(autonomous_revision_pass(json{{"autonomous_revision_pass", "2"}}), 0u);
  EXPECT_EQ(autonomous_revision_pass(json::object()), 0u);
}

TEST(AutonomousRevision, EvidenceIsChargedToTheShotsHoldingTheRejectedSamples) {
  const json seconds = {0.5, 2.5, 4.5, 6.5, 8.5, 10.5, 12.5, 13.5, 99.0, 1.0, 3.0, 5.0, 9.0, 11.0};
  const struct {
    const char* name;
    json receipt;
    std::vector<uint32_t> shots;
  } cases[] = {
      {"no evidence: the middle shot of seven", json{{"ship", false}}, {3}},
      {"a sample past every shot: the last shot",
       json{{"sample_seconds", seconds}, {"coherence", {{{"belongs", false}, {"sample", 8}}}}},
       {6}},
      {"belongs false without a sample adds nothing",
       json{{"sample_seconds", seconds}, {"coherence", {{{"belongs", false}}, {{"belongs", true}, {"sample", 1}}}}},
       {3}},
      {"frozen and camera-only windows count by position",
       json{{"sample_seconds", seconds},
            {"motion_windows", {{{"frozen", false}}, {{"frozen", true}}, {{"camera_only_still", true}}}}},
       {1, 2}},
      {"a near-duplicate pair adds both samples",
       json{{"sample_seconds", seconds}, {"near_duplicate_sample_pairs", {{12, 13}, "x"}}}, {4, 5}},
      {"the detail pairs count only without the first key",
       json{{"sample_seconds", seconds}, {"near_duplicate_sample_pairs", json::array()},
            {"near_duplicate_pairs_detail", {{0, 1}}}},
       {3}},
      {"the detail pairs alone", json{{"sample_seconds", seconds}, {"near_duplicate_pairs_detail", {{0, 1}}}},
       {0, 1}},
      {"a sample without a time is skipped",
       json{{"sample_seconds", {0.5, "late"}}, {"coherence", {{{"belongs", false}, {"sample", 1}}}}},
       {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected_review_shots(c.receipt, record_of(7)), c.shots) << c.name;

  // Nine rejected shots: the six lowest.
  json nine{{"sample_seconds", json::array()}, {"coherence", json::array()}};
  for (int i = 0; i < 9; ++i) {
    nine["sample_seconds"].push_back(2.0 * i + 1);
    nine["coherence"].push_back({{"belongs", false}, {"sample", i}});
  }
  EXPECT_EQ(rejected_review_shots(nine, record_of(10)), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  // A plan entry that is no object has no bounds: it opens at 0 and never ends, so it holds the
  // sample before the shot after it is reached.
  const json odd_plan{{"plan", {{"shots", {"x", {{"start", 0}, {"end", 2}}}}}}};
  EXPECT_EQ(rejected_review_shots(json{{"sample_seconds", {1.0}}, {"coherence", {{{"belongs", false}, {"sample", 0}}}}},
                                  odd_plan),
            (std::vector<uint32_t>{0}));
  // No plan: no shot can be named.
  EXPECT_TRUE(rejected_review_shots(json{{"ship", false}}, json::object()).empty());
}

TEST(AutonomousRevision, APassLeftRevisesTheNamedShotsOfTheSameRequest) {
  const json receipt{{"ship", false},
                     {"reasons", {"frozen middle", 4, "a repeated shot"}},
                     {"sample_seconds", {2.5}},
                     {"motion_windows", {{{"frozen", true}}}}};
  const json request{{"audio_path", "/s.wav"}, {"revision_shot_indices", {0}}};
  const AutonomousRevision made = plan_autonomous_revision(receipt, record_of(3), request);
  ASSERT_TRUE(made.revise);
  EXPECT_EQ(made.reason, "frozen middle | a repeated shot");
  EXPECT_EQ(made.message,
            "Sivo rejected the complete edit and is autonomously revising shots shot_002 (pass 1/2): frozen middle | a "
            "repeated shot");
  EXPECT_EQ(made.request["audio_path"], "/s.wav");
  EXPECT_EQ(made.request["resume_existing"], true);
  EXPECT_EQ(made.request["revision_shot_indices"], json({1}));
  EXPECT_EQ(made.request["autonomous_revision_pass"], 1);
  EXPECT_EQ(made.request["revision_instruction"],
            "Sivo' whole-work review rejected these exact spans: shot_002. Regenerate only them, preserve all approved "
            "surrounding footage, and re-review the complete edit.");
  EXPECT_EQ(autonomous_revision_entry(made),
            json::parse(R"({"limit":2,"pass":1,"reason":"frozen middle | a repeated shot","shot_indices":[1],
                            "source":"whole_video_review"})"));
}

TEST(AutonomousRevision, SpentPassesHoldTheMaster) {
  const json request{{"autonomous_revision_pass", 1}, {"autonomous_revision_limit", 0}};
  const AutonomousRevision held = plan_autonomous_revision(json{{"ship", false}}, record_of(7), request);
  EXPECT_FALSE(held.revise);
  EXPECT_EQ(held.message,
            "Final master rejected after 1/1 autonomous revision passes: the whole edit did not meet Sivo' shipping bar");
  // A pass is left but the plan has no shots: held as well.
  EXPECT_FALSE(plan_autonomous_revision(json{{"ship", false}}, json::object(), json::object()).revise);
}

}  // namespace
}  // namespace sivo::media::music
