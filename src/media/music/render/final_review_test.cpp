#include "media/music/render/final_review.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "media/music/render/testing/render_fixtures.h"

namespace sivo::media::music {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

TEST(FinalEdit, RequestKeepsThePlansShotLengthsAndNamesTheProject) {
  const json edit = json::array({{{"path", "/p/clips/a.mp4"}, {"source_in", 0.0}, {"duration", 5.75}},
                                 {{"path", "/p/clips/b.mp4"}, {"source_in", 0.0}, {"duration", 0.6}}});
  const json request = final_edit_request(edit, "/p/sources/song.wav", 1280, 720, 24, "mv-0123456789abcdef");
  // The plan's lengths stand: a shot of 5.75 s or 0.6 s is not pushed into a range.
  EXPECT_EQ(request["clips"], edit);
  EXPECT_EQ(request["audio_path"], "/p/sources/song.wav");
  EXPECT_EQ(request["transition_mode"], "hard_cut");
  EXPECT_EQ(request["frame_rate"], 24);
  EXPECT_EQ(request["width"], 1280);
  EXPECT_EQ(request["filename_prefix"], "sivo_music_video_456789abcdef");
  const json short_one = final_edit_request(edit, "s", 2, 2, 12, "short");
  EXPECT_EQ(short_one["filename_prefix"], "sivo_music_video_short");
  EXPECT_EQ(short_one["frame_rate"], 12);
}

TEST(FinalEdit, SongLockHoldsTheMasterToThePlansLengthWithAudio) {
  const json record = {{"plan", {{"duration_seconds", 6.0}}}};
  struct Case {
    json record;
    double rendered;
    bool audio;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {record, 6.35, true, std::nullopt},
      {record, 5.65, true, std::nullopt},
      {record, 6.351, true,
       "Final master failed song-lock verification: intended 6.000s, rendered 6.351s, audio_present=true."},
      {record, 6.0, false,
       "Final master failed song-lock verification: intended 6.000s, rendered 6.000s, audio_present=false."},
      {json{{"plan", json::object()}}, 0.2, true,
       "Final master failed song-lock verification: intended 0.000s, rendered 0.200s, audio_present=true."},
      {json{{"plan", {{"duration_seconds", 0.5}}}}, 0.5, true,
       "Final master failed song-lock verification: intended 0.500s, rendered 0.500s, audio_present=true."},
  };
  for (const Case& c : cases) {
    MediaGeometry probe;
    probe.duration_seconds = c.rendered;
    probe.has_audio = c.audio;
    EXPECT_EQ(song_lock_failure(c.record, probe), c.failure) << c.rendered;
  }
}

TEST(WholeWorkReview, BriefFromTheRequestAndThePlan) {
  const std::string tail =
      " It must not contain test footage, screen recordings, unrelated video-game material, obvious loops, "
      "repeated "
      "filler, frozen-photo animation, deformed faces or broken anatomy.";
  // A present but empty project name titles the brief "the supplied song", even with a song title.
  EXPECT_EQ(
      review_brief({{"project_name", " "}, {"song_title", "Rain"}}, json::object()),
      "Complete music video for 'the supplied song'. Creative direction: a coherent, dynamic, cinematic "
      "lyric-led music video." +
          tail);
  const std::string lyrics(1300, 'l');
  const std::string brief = review_brief(
      {{"song_title", "Rain"}, {"creative_direction", "ignored"}, {"artist_name", "Mo"}, {"lyrics", lyrics}},
      {{"plan", {{"creative_direction", "neon rain"}}}});
  EXPECT_EQ(brief,
            "Complete music video for 'Rain'. Creative direction: neon rain. The recurring performer is Mo; "
            "other people may appear only when the authored story direction calls for them. Its sequence "
            "must visibly interpret these supplied lyrics: " +
                std::string(1200, 'l') + tail);
}

// A review folder, a candidate and the interpreter the scripts run with.
class ReviewScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = testing::make_media_roots(dir_.path());
    candidate_ = dir_.path() / "review" / "unpublished-candidate.mp4";
    fs::create_directories(candidate_.parent_path());
    ASSERT_TRUE(testing::make_clip(candidate_, 2.0, "testsrc2"));
    standin_ = dir_.path() / "bin" / "python";
    fs::create_directories(standin_.parent_path());
    fs::copy_file(SIVO_QC_STANDIN, standin_);
    ::chmod(standin_.c_str(), 0755);
  }
  // An environment whose media-script interpreter is `python` (the stand-in when none).
  MapEnv env(std::optional<fs::path> python = std::nullopt) const {
    MapEnv e{{"PATH", std::getenv("PATH")}, {"HOME", dir_.path().string()}};
    e.set("SIVO_MEDIA_QC_PYTHON", (python ? *python : standin_).string());
    return e;
  }
  void mode(const std::string& word) const { std::ofstream(standin_.string() + ".mode") << word; }
  static fs::path venv_python() {
    return fs::path(std::getenv("HOME")) / ".cache/sivora/llama-3.22.1/venv/bin/python";
  }
  TempDir dir_;
  MediaFolderRoots roots_;
  fs::path candidate_, standin_;
};

TEST_F(ReviewScripts, ProofScriptDrawsEightFramesIntoOneSheet) {
  const fs::path review = dir_.path() / "review";
  auto proof =
      run_visual_proof(review, candidate_, std::string(300, 'b'), env(std::string("/usr/bin/python3")));
  ASSERT_TRUE(proof) << proof.error().message;
  EXPECT_EQ((*proof)["frame_count"], 8);
  EXPECT_EQ((*proof)["path"], (review / "final-proof.png").string());
  EXPECT_EQ((*proof)["report_path"], (review / "final-proof.json").string());
  // The label is the brief's first 160 characters.
  EXPECT_EQ((*proof)["label"], std::string(160, 'b'));
  auto sheet = probe_media_with_ffprobe(review / "final-proof.png");
  ASSERT_TRUE(sheet) << sheet.error().message;
  EXPECT_EQ(sheet->width, 4 * 320u);
  EXPECT_EQ(sheet->height, 2 * 180u);
}

TEST_F(ReviewScripts, AnIncompleteOrFailedProofHoldsTheMaster) {
  const fs::path review = dir_.path() / "review";
  const std::pair<std::string, std::string> cases[] = {
      {"proof-seven", "Final proof did not contain all eight required evidence frames"},
      {"proof-text-eight", "Final proof did not contain all eight required evidence frames"},
      {"proof-fails", "Final proof generation failed: no frames in this video"},
  };
  for (const auto& [word, error] : cases) {
    mode(word);
    auto proof = run_visual_proof(review, candidate_, "brief", env());
    ASSERT_FALSE(proof) << word;
    EXPECT_EQ(proof.error().message, error);
  }
  // An interpreter that other users could change is not run.
  ::chmod(standin_.c_str(), 0777);
  auto refused = run_visual_proof(review, candidate_, "brief", env());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("writable by other users"), std::string::npos)
      << refused.error().message;
}

TEST_F(ReviewScripts, CriticReceiptMustHoldADecisionItsExitAgreesWith) {
  const fs::path review = dir_.path() / "review";
  mode("critic-ship");
  auto shipped = run_whole_video_critic(review, candidate_, "brief", 18000, env());
  ASSERT_TRUE(shipped) << shipped.error().message;
  EXPECT_EQ((*shipped)["ship"], true);
  EXPECT_EQ((*shipped)["reviewer"], "sivo_whole_video_critic_v1");
  EXPECT_EQ((*shipped)["report_path"], (review / "final-whole-work-review.json").string());

  // A rejection is a verdict, not a failure: the revision reads its reasons.
  mode("critic-reject");
  auto rejected = run_whole_video_critic(review, candidate_, "brief", 18000, env());
  ASSERT_TRUE(rejected) << rejected.error().message;
  EXPECT_EQ((*rejected)["ship"], false);
  EXPECT_EQ((*rejected)["reasons"][0], "shot 2 repeats shot 1");

  mode("critic-url");
  auto told = run_whole_video_critic(review, candidate_, "brief", 18123, env());
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["url"], "http://127.0.0.1:18123");

  const std::pair<std::string, std::string> failures[] = {
      {"critic-reject-exit0", "Whole-video reviewer exit status contradicted its receipt"},
      {"critic-ship-exit1", "Whole-video reviewer exit status contradicted its receipt"},
      {"critic-no-receipt", "Whole-video review produced no machine-readable receipt: the critic crashed"},
      {"critic-no-decision", "Whole-video review omitted its ship decision"},
  };
  for (const auto& [word, error] : failures) {
    mode(word);
    auto review_result = run_whole_video_critic(review, candidate_, "brief", 18000, env());
    ASSERT_FALSE(review_result) << word;
    EXPECT_EQ(review_result.error().message, error);
  }
  mode("critic-empty");
  auto empty = run_whole_video_critic(review, candidate_, "brief", 18000, env());
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("Whole-video review was invalid JSON: "))
      << empty.error().message;

  // The critic's window is a setting: a slow critic is stopped at it.
  mode("critic-slow");
  MapEnv short_window = env();
  short_window.set("SIVO_WHOLE_VIDEO_CRITIC_MAX_SECS", "1");
  auto slow = run_whole_video_critic(review, candidate_, "brief", 18000, short_window);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "Whole-video review timed out after 1 seconds");
}

TEST_F(ReviewScripts, OurCriticShipsMovingFootageAndRejectsAFrozenEdit) {
  ASSERT_TRUE(fs::is_regular_file(venv_python())) << "the set-up's numpy interpreter is missing";
  const fs::path review = dir_.path() / "review";
  auto moving = run_whole_video_critic(review, candidate_, "brief", 18000, env(venv_python()));
  ASSERT_TRUE(moving) << moving.error().message;
  EXPECT_EQ((*moving)["ship"], true) << moving->dump();
  ASSERT_TRUE((*moving)["sample_seconds"].is_array());
  EXPECT_EQ((*moving)["sample_seconds"].size(), 12u);

  const fs::path still = dir_.path() / "review" / "still.mp4";
  ASSERT_TRUE(testing::make_clip(still, 2.0, "color=c=red"));
  auto frozen = run_whole_video_critic(review, still, "brief", 18000, env(venv_python()));
  ASSERT_TRUE(frozen) << frozen.error().message;
  EXPECT_EQ((*frozen)["ship"], false);
  EXPECT_EQ((*frozen)["motion_windows"][0]["frozen"], true);
}

}  // namespace
}  // namespace sivo::media::music
