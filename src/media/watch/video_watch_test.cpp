// The watch report's wording, its frame-sampling rate and the plain-container rule.
#include "media/watch/video_watch.h"

#include <gtest/gtest.h>

#include "media/ops/media_tool.h"

namespace sivo::media {
namespace {

TEST(VideoWatch, ReportSaysWhatWasSeenAndSaid) {
  VideoWatchReport r;
  r.title = "waves";
  r.duration_seconds = 3725;
  r.source = "/data/outputs/waves.mp4";
  r.saw = true;
  r.frames_sampled = 4;
  r.description = "Waves roll onto a beach.";
  r.transcript = std::string(30, 'a') + " " + std::string(30, 'b');
  r.still_urls = {"/api/uploads/watch-waves-1-01.jpg"};
  const std::string text = format_video_watch_report(r, 40);
  EXPECT_TRUE(text.starts_with("I watched \"waves\" (1h02m05s).\nSource: /data/outputs/waves.mp4")) << text;
  EXPECT_NE(text.find("What I saw (4 frames sampled across the video): Waves roll onto a beach."),
            std::string::npos);
  // Cut at the limit, back to the last blank, with an ellipsis.
  EXPECT_NE(text.find(":\n" + std::string(30, 'a') + " \u2026"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("usable as <img src> on a page:\n/api/uploads/watch-waves-1-01.jpg"));

  VideoWatchReport blind;
  blind.duration_seconds = 65;
  blind.vision_failure = "the vision lane is unavailable";
  blind.transcript = "the quick brown fox jumps over the lazy dog";
  const std::string unseen = format_video_watch_report(blind, 1800);
  EXPECT_TRUE(unseen.starts_with("I could not SEE that video (1m05s) \u2014 the vision lane is unavailable."))
      << unseen;
  EXPECT_NE(unseen.find("the quick brown fox"), std::string::npos);
  blind.duration_seconds = 0.4;
  EXPECT_NE(format_video_watch_report(blind, 1800).find("(unknown length)"), std::string::npos);
}

TEST(VideoWatch, SamplingRateAndContainers) {
  EXPECT_EQ(video_frame_rate(10.7, 4), "4/10");
  EXPECT_EQ(video_frame_rate(0.3, 4), "1/5");
  EXPECT_EQ(video_frame_rate(std::nullopt, 8), "1/5");
  EXPECT_EQ(video_frame_rate(0.8, 2), "2/1");
  EXPECT_TRUE(is_plain_video_container("mov,mp4,m4a,3gp,3g2,mj2"));
  EXPECT_TRUE(is_plain_video_container("matroska,webm"));
  EXPECT_FALSE(is_plain_video_container("hls"));
  EXPECT_FALSE(is_plain_video_container("concat"));
}

}  // namespace
}  // namespace sivo::media
