#include "media/music/revise/candidate_reuse.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "media/music/revise/revise_route.h"
#include "server/testing/server_fixtures.h"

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

// A project folder with candidate 2 of shot_002 among the rejected frames, and checks whose
// verdicts the case sets: the real ones need a face model and a vision model this machine lacks.
class ArchivedCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "rejected-director-frames");
    std::ofstream(dir_.path() / "rejected-director-frames" / "shot_002_candidate_02.png") << "png bytes";
    checks_.identity = [this](const std::filesystem::path& frame, const std::vector<std::string>& references)
        -> boost::asio::awaitable<Status> {
      identity_asked_ = {frame.string(), references};
      if (identity_refusal_.empty()) co_return Status{};
      co_return std::unexpected(Error{identity_refusal_});
    };
    checks_.vision = [this](const std::filesystem::path&, std::string lyric, std::string direction,
                            bool performer) -> boost::asio::awaitable<Result<json>> {
      vision_asked_ = {lyric, direction, performer ? "performer" : "story"};
      if (vision_rejection_.empty()) co_return json{{"passed", true}, {"visual_match", 0.91}};
      co_return std::unexpected(Error{vision_rejection_});
    };
    checks_.still_direction = [](std::string_view direction) { return "still: " + std::string(direction); };
    checks_.archive = [](const std::filesystem::path& project, const std::filesystem::path& source,
                         std::string_view section, std::string_view stem) -> Result<std::filesystem::path> {
      const auto target = project / section / (std::string(stem) + ".png");
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
      return target;
    };
  }

  json project(bool performer) const {
    return json{{"plan",
                 {{"shots",
                   {{{"shot_id", "shot_001"}},
                    {{"shot_id", "shot_002"},
                     {"identity_required", performer},
                     {"lyric", "line 2"},
                     {"visual_direction", "a lit doorway"}}}}}},
                {"sources", {{"identity_references", {"/refs/a.png", 3}}}},
                {"director_frames", {{{"shot_index", 1}, {"path", "old.png"}}}}};
  }

  std::optional<std::string> reuse(json& doc, std::vector<uint32_t>& chosen, const std::string& instruction) {
    return sivo::testing::run_awaitable(reuse_archived_candidate(doc, chosen, 2, instruction, dir_.path(), checks_));
  }

  sivo::testing::TempDir dir_;
  CandidateChecks checks_;
  std::string identity_refusal_, vision_rejection_;
  std::pair<std::string, std::vector<std::string>> identity_asked_;
  std::vector<std::string> vision_asked_;
};

TEST_F(ArchivedCandidate, APassingCandidateBecomesTheShotsDirectorFrame) {
  json doc = project(true);
  std::vector<uint32_t> chosen{1};
  EXPECT_EQ(reuse(doc, chosen, "reuse candidate 2"), std::nullopt);
  EXPECT_TRUE(chosen.empty());
  EXPECT_EQ(identity_asked_.second, std::vector<std::string>{"/refs/a.png"});
  EXPECT_EQ(vision_asked_, (std::vector<std::string>{"line 2", "still: a lit doorway", "performer"}));
  ASSERT_EQ(doc["director_frames"].size(), 1u);
  const json& frame = doc["director_frames"][0];
  EXPECT_EQ(frame["shot_index"], 1);
  EXPECT_EQ(frame["frame_quality"]["visual_match"], 0.91);
  const std::filesystem::path archived = frame["project_path"].get<std::string>();
  EXPECT_EQ(archived, dir_.path() / "sources" / "director_frame_shot_002.png");
  EXPECT_EQ(sivo::testing::read_file(archived), "png bytes");
  EXPECT_EQ(doc["review_log"][0]["decision"], "accepted_reuse");
  EXPECT_EQ(doc["review_log"][0]["candidate"], 2);
}

TEST_F(ArchivedCandidate, RefusalsLeaveTheProjectAsItWas) {
  const std::string inspection = kInspection + " " + kPassingScores;
  const struct {
    const char* name;
    bool performer;
    std::vector<uint32_t> chosen;
    std::string identity_refusal, vision_rejection;
    std::string expect;
  } cases[] = {
      {"two shots", false, {0, 1}, "", "", "Reuse candidate requires exactly one selected shot."},
      {"no such shot", false, {4}, "", "", "The selected shot does not exist."},
      {"no such file", false, {0}, "", "", "Archived candidate 2 for shot_001 was not found."},
      {"identity", true, {1}, "no matching face", "", "Candidate reuse failed identity verification: no matching face"},
      // The performer's frame is never taken on an inspection statement.
      {"performer frame rejected", true, {1}, "", kPassingScores + "split screen",
       "Candidate reuse failed current visual verification: " + kPassingScores + "split screen"},
  };
  for (const auto& c : cases) {
    identity_refusal_ = c.identity_refusal;
    vision_rejection_ = c.vision_rejection;
    json doc = project(c.performer);
    const json before = doc;
    std::vector<uint32_t> chosen = c.chosen;
    EXPECT_EQ(reuse(doc, chosen, inspection), c.expect) << c.name;
    EXPECT_EQ(doc, before) << c.name;
    EXPECT_EQ(chosen, c.chosen) << c.name;
  }
}

TEST_F(ArchivedCandidate, AnInspectedStoryFrameOverridesAFalsePanelRejection) {
  vision_rejection_ = kPassingScores + "The frame looks like a split screen.";
  json doc = project(false);
  std::vector<uint32_t> chosen{1};
  EXPECT_EQ(reuse(doc, chosen, kInspection), std::nullopt);
  EXPECT_EQ(identity_asked_.first, "");  // a story shot has no identity probe
  EXPECT_EQ(doc["director_frames"][0]["frame_quality"]["human_reviewed_reuse"], true);
}


// The node's own vision check of a candidate, on a node whose vision lane cannot run: the check
// reads the frame, finds no lane and refuses, and its end leaves the process standing.
TEST(NodeCandidateChecks, TheVisionCheckWithoutALaneRefusesWithItsOwnText) {
  sivo::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "node.db").string()));
  const std::filesystem::path frame = dir.path() / "frame.png";
  std::ofstream(frame) << "png bytes";
  const CandidateChecks checks = node_candidate_checks(*state);
  for (const bool performer : {false, true}) {
    const Result<json> verdict =
        sivo::testing::run_awaitable(checks.vision(frame, "a lyric line", "a lit doorway", performer));
    ASSERT_FALSE(verdict) << verdict->dump();
    EXPECT_EQ(verdict.error().message,
              "Director-frame QC needs Sivo' local vision model, but the vision lane is unavailable.");
  }
  const Result<json> missing =
      sivo::testing::run_awaitable(checks.vision(dir.path() / "gone.png", "a lyric line", "a lit doorway", false));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("Could not read the director frame"), std::string::npos);
}

}  // namespace
}  // namespace sivo::media::music
