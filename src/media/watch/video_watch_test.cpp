// The watch report's wording, caption cleaning, its frame-sampling rate and the plain-container rule.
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
  blind.channel = "Harbour Films";
  EXPECT_TRUE(format_video_watch_report(blind, 1800).starts_with("I could not SEE that video by Harbour Films (1m05s)"));
  blind.duration_seconds = 0.4;
  EXPECT_NE(format_video_watch_report(blind, 1800).find("(unknown length)"), std::string::npos);
}

TEST(VideoWatch, CaptionFilesGiveTheirWordsOnce) {
  struct Case {
    const char* what;
    std::string raw;
    std::string words;
  };
  const Case cases[] = {
      {"srt cues", "1\r\n00:00:00,000 --> 00:00:01,000\r\nHello there\r\n\r\n2\r\n00:00:01,000 --> "
                   "00:00:02,000\r\nGeneral Kenobi\r\n",
       "Hello there General Kenobi"},
      {"vtt headers, notes and tags", "WEBVTT\nKind: captions\nLanguage: en\n\nNOTE made by hand\n\n00:00.000 --> "
                                      "00:01.000\n<c.colorE5E5E5>the</c><00:00:00.500><c> tide</c> >\n",
       "the tide"},
      {"rolling repeats within four kept lines", "a\nb\na\nc\nd\ne\na\n", "a b c d e a"},
      {"nothing but timings", "WEBVTT\n\n00:00.000 --> 00:01.000\n\n12\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_caption_text(c.raw), c.words) << c.what;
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
  // Files watched in place: a video container's extension, in any case.
  for (const char* name : {"a.mp4", "b.MP4", "c.Mov", "d.mkv", "e.webm", "f.avi", "g.m4v", "h.flv", "i.wmv",
                           "j.mpeg", "k.mpg", "l.3gp", "m.ts"})
    EXPECT_TRUE(has_video_file_extension(name)) << name;
  for (const char* name : {"song.mp3", "still.png", "notes.txt", "mp4", ".mp4x", "clip"})
    EXPECT_FALSE(has_video_file_extension(name)) << name;
}

}  // namespace
}  // namespace sivo::media
