#include "media/music/render/render_spec.h"

#include <gtest/gtest.h>

namespace sivo::media::music {
namespace {

using nlohmann::json;

TEST(RenderRequest, CanvasFollowsTheSizesAndTheClipsOrientation) {
  const std::vector<ClipGeometry> portrait{{720, 1280, 30}, {720, 1280, 30}};
  const std::vector<ClipGeometry> mixed{{720, 1280, 30}, {1280, 720, 30}};
  struct Case {
    json request;
    std::vector<ClipGeometry> clips;
    std::pair<uint32_t, uint32_t> canvas;
  };
  const Case cases[] = {
      {json::object(), portrait, {576, 1024}},
      {json::object(), mixed, {1024, 576}},
      // 562.5 rounds to 563, which is odd and becomes 562.
      {{{"width", 1000}}, mixed, {1000, 562}},
      {{{"width", 5000}, {"height", 100}}, mixed, {1920, 384}},
      // A width written as a float is not a whole number: absent.
      {{{"width", 1280.0}}, mixed, {1024, 576}},
      {{{"height", 720}}, portrait, {404, 720}},
  };
  for (const Case& c : cases) EXPECT_EQ(render_canvas(c.request, c.clips), c.canvas) << c.request.dump();
}

TEST(RenderRequest, FrameRateModesAndOverlapTakeTheirDefaultsAndLimits) {
  const std::vector<ClipGeometry> clips{{320, 180, 23.976}, {320, 180, 29.97}};
  EXPECT_EQ(render_frame_rate({{"frame_rate", 120}}, clips), 60u);
  EXPECT_EQ(render_frame_rate(json::object(), clips), 30u);
  EXPECT_EQ(render_frame_rate({{"frame_rate", 25.5}}, clips), 30u);
  EXPECT_EQ(render_frame_rate(json::object(), {}), 16u);

  EXPECT_EQ(render_background_mode({{"background_mode", "Blur"}}), "blur");
  EXPECT_EQ(render_background_mode({{"background_mode", "Black"}}), "blur");
  EXPECT_EQ(render_background_mode({{"background_mode", " crop "}}), "crop");

  EXPECT_EQ(render_transition_mode({{"transition_mode", " Dissolve "}}), "dissolve");
  EXPECT_EQ(render_transition_mode({{"transition_mode", "wipe"}}), "fade");
  EXPECT_EQ(render_transition_mode({{"prompt", "A Concert on the roof"}}), "hard_cut");
  EXPECT_EQ(render_transition_mode({{"sequence_transition", "none"}}), "none");

  EXPECT_DOUBLE_EQ(render_transition_overlap({{"transition_overlap", 2}}), 0.75);
  EXPECT_DOUBLE_EQ(render_transition_overlap({{"transition_overlap", -1}}), 0);
  EXPECT_DOUBLE_EQ(render_transition_overlap({{"transition_overlap", "x"}, {"crossfade_sec", 0.5}}), 0.22);
  EXPECT_DOUBLE_EQ(render_transition_overlap({{"crossfade_sec", 0.5}}), 0.5);
}

TEST(RenderRequest, MusicVideoModeAndPromptWords) {
  EXPECT_TRUE(is_music_video_project("", {{"story_mode", "Music_Video"}}));
  // A present story mode keeps the sequence mode from deciding.
  EXPECT_FALSE(is_music_video_project("", {{"story_mode", "story"}, {"sequence_mode", "music_video"}}));
  EXPECT_TRUE(is_music_video_project("a dancing crowd at night", json::object()));
  EXPECT_FALSE(is_music_video_project("a quiet lake", json::object()));
}

TEST(RenderRequest, FilenamePrefixIsASlugOrTheDefault) {
  EXPECT_EQ(render_filename_prefix({{"filename_prefix", "My Song!! (Live)"}}), "my-song-live");
  EXPECT_EQ(render_filename_prefix({{"filename_prefix", "!!!"}}), "sivo_sequence");
  EXPECT_EQ(render_filename_prefix({{"filename_prefix", 3}}), "sivo_sequence");
}

TEST(RenderRequest, ClipEntriesAndTheirTiming) {
  // `clip_paths` is not read when `clips` is present, even when `clips` is no array.
  EXPECT_TRUE(read_clip_entries({{"clips", "a.mp4"}, {"clip_paths", {"b.mp4"}}}).empty());
  EXPECT_TRUE(read_clip_entries({{"clips", {"", "  "}}}).empty());
  const auto entries =
      read_clip_entries({{"clip_paths", {" a.mp4 ", json{{"url", "/media/outputs/b.mp4"}}, 4}}});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].reference, "a.mp4");
  EXPECT_EQ(entries[1].reference, "/media/outputs/b.mp4");

  struct Case {
    json entry;
    double probed;
    double in, out, source, target;
  };
  const Case cases[] = {
      {"a.mp4", 3.0, 0, 3, 3, 3},
      // An entry's 8 s target plays its 2..5 window at 3/8 speed.
      {{{"path", "a"}, {"source_in", 2}, {"source_out", 10}}, 5.0, 2, 5, 3, 8},
      {{{"path", "a"}, {"duration", 0}}, 2.0, 0, 2, 2, 2},
      {{{"path", "a"}, {"duration", -1}}, 2.0, 0, 2, 2, 2},
      {{{"path", "a"}, {"duration", 0.01}}, 2.0, 0, 2, 2, 0.05},
      {"a.mp4", 0.0, 0, 0, 0.05, 0.05},
  };
  for (const Case& c : cases) {
    const ClipTiming t = clip_timing(parse_clip_spec(c.entry), c.probed);
    EXPECT_DOUBLE_EQ(t.source_in, c.in) << c.entry.dump();
    EXPECT_DOUBLE_EQ(t.source_out, c.out) << c.entry.dump();
    EXPECT_DOUBLE_EQ(t.source_duration, c.source) << c.entry.dump();
    EXPECT_DOUBLE_EQ(t.target, c.target) << c.entry.dump();
  }
  const ClipSpec slow = parse_clip_spec({{"source_in", 2}, {"source_out", 10}});
  const SegmentGraph graph = segment_filter_graph(slow, clip_timing(slow, 5), 1024, 576, 24, "crop");
  EXPECT_NE(graph.graph.find("setpts=2.666666667*(PTS-STARTPTS)"), std::string::npos) << graph.graph;
  EXPECT_NE(graph.graph.find("trim=start=2.000000:duration=3.000000"), std::string::npos) << graph.graph;
  EXPECT_FALSE(graph.transformed);
  EXPECT_FALSE(graph.graded);
}

// The whole segment graph of a plain clip in each background mode: the retime chain, then the
// canvas fit with the polish filter.
TEST(RenderRequest, SegmentGraphOfEachBackgroundMode) {
  const ClipSpec plain = parse_clip_spec(json("clip.mp4"));
  const std::string retime =
      "trim=start=0.000000:duration=2.000000,setpts=1.000000000*(PTS-STARTPTS),minterpolate=fps=24:mi_mode=mci:"
      "mc_mode=aobmc:me_mode=bidir:vsbmc=1,trim=duration=2.000000";
  const std::string polish = "unsharp=5:5:0.40:3:3:0.0,eq=contrast=1.02:saturation=1.02";
  const std::pair<const char*, std::string> rows[] = {
      {"crop", "[0:v]" + retime +
                   ",fps=24,scale=640:360:force_original_aspect_ratio=increase:flags=lanczos,crop=640:360,setsar=1," +
                   polish + ",format=yuv420p[v]"},
      {"black", "[0:v]" + retime +
                    ",fps=24,scale=640:360:force_original_aspect_ratio=decrease:flags=lanczos,pad=640:360:(ow-iw)/2:"
                    "(oh-ih)/2:black,setsar=1," +
                    polish + ",format=yuv420p[v]"},
      {"blur", "[0:v]" + retime +
                   "[timelinev];[timelinev]fps=24,split=2[bgsrc][fgsrc];[bgsrc]scale=640:360:force_original_aspect_"
                   "ratio=increase:flags=lanczos,crop=640:360,boxblur=20:2[bg];[fgsrc]scale=640:360:force_original_"
                   "aspect_ratio=decrease:flags=lanczos[fg];[bg][fg]overlay=(W-w)/2:(H-h)/2,setsar=1," +
                   polish + ",format=yuv420p[v]"},
  };
  for (const auto& [mode, expected] : rows)
    EXPECT_EQ(segment_filter_graph(plain, clip_timing(plain, 2), 640, 360, 24, mode).graph, expected) << mode;
}

TEST(RenderRequest, KeyframesSortDropNearDuplicatesAndBuildEasedExpressions) {
  const json frames = {{"x",
                        {{{"t", 1}, {"v", 10}},
                         {{"t", 0}, {"v", 0}},
                         {{"t", 1.0000005}, {"v", 99}},
                         {{"t", 2}, {"v", "far"}}}}};
  const auto track = parse_keyframe_track(frames, "x");
  ASSERT_EQ(track.size(), 2u);
  EXPECT_DOUBLE_EQ(track[0].time, 0);
  EXPECT_DOUBLE_EQ(track[1].value, 10);

  const std::vector<Keyframe> eased{{"linear", 0, 0}, {"ease", 2, 100}};
  const std::string p = "max(0,min(1,(t-0.000000)/2.000000))";
  EXPECT_EQ(
      keyframe_expression(eased, 0, 2, -1080, 1080),
      "if(lt(t,2.000000),0.000000+(100.000000)*((" + p + ")*(" + p + ")*(3-2*(" + p + "))),100.000000)");
  EXPECT_EQ(keyframe_expression({}, 1, 2, 1, 4), "1.000000");
  EXPECT_EQ(keyframe_expression({{"linear", 0, 0.5}}, 1, 2, 1, 4), "1.000000");
  EXPECT_EQ(keyframe_expression({{"linear", 0, 5000}}, 0, 2, -1080, 1080), "1080.000000");

  const ClipSpec moving =
      parse_clip_spec({{"keyframes", {{"x", {{{"t", 0}, {"v", 0}}, {{"t", 2}, {"v", 100}}}}}}});
  const SegmentGraph graph = segment_filter_graph(moving, clip_timing(moving, 2), 1080, 608, 24, "blur");
  EXPECT_TRUE(graph.transformed);
  // In the blurred graph the extras follow the base under their own label.
  EXPECT_NE(graph.graph.find("format=yuv420p[basev];[basev]scale=w='ceil(iw*(1.000000)/2)*2'"),
            std::string::npos)
      << graph.graph;
  EXPECT_TRUE(graph.graph.starts_with("[0:v]trim=start="));
  EXPECT_TRUE(graph.graph.ends_with("[v]"));
}

TEST(RenderRequest, GradeFilterAndConcatLines) {
  EXPECT_FALSE(clip_grade_filter(0, 0, 0, 0));
  EXPECT_EQ(*clip_grade_filter(50, -20, 100, 0),
            "eq=brightness=0.500000:contrast=0.800000:saturation=2.000000");
  EXPECT_EQ(*clip_grade_filter(0, 0, 0, 100),
            "eq=brightness=0.000000:contrast=1.000000:saturation=1.000000,colorbalance=rs=0.200000:bs=-0."
            "200000:pl=1");
  // Each value is held to its range; a warmth that holds to less than a millionth adds no balance.
  EXPECT_EQ(*clip_grade_filter(250, 0, 0, 0), "eq=brightness=1.000000:contrast=1.000000:saturation=1.000000");
  EXPECT_EQ(*clip_grade_filter(0, 0, 0, 0.0001), "eq=brightness=0.000000:contrast=1.000000:saturation=1.000000");
  EXPECT_EQ(*clip_grade_filter(0, -300, 500, 50),
            "eq=brightness=0.000000:contrast=0.000000:saturation=3.000000,colorbalance=rs=0.100000:bs=-0."
            "100000:pl=1");
  EXPECT_EQ(concat_list_line("/tmp/it's\\a.mp4"), "file '/tmp/it'\\''s/a.mp4'\n");
}

TEST(RenderAssembly, CrossfadeOffsetsAndOutputLength) {
  const std::vector<double> three{4, 4, 4};
  EXPECT_EQ(crossfade_graph(three, 0.22),
            "[0:v]settb=AVTB[v0];[1:v]settb=AVTB[v1];[2:v]settb=AVTB[v2];"
            "[v0][v1]xfade=transition=fade:duration=0.220:offset=3.780[x1];"
            "[x1][v2]xfade=transition=fade:duration=0.220:offset=7.560[x2];[x2]format=yuv420p[v]");
  EXPECT_DOUBLE_EQ(output_duration(three, "fade", 0.22), 11.56);
  EXPECT_DOUBLE_EQ(output_duration(three, "hard_cut", 0.22), 12);
  EXPECT_DOUBLE_EQ(output_duration({4, 4}, "fade", 0), 8);
  EXPECT_NE(crossfade_graph({4, 4}, 0).find("duration=0.080"), std::string::npos);
  // A tiny clip counts 0.1 s, and an offset step is at least 0.01 s.
  EXPECT_NE(crossfade_graph({0.05, 0.05}, 0.3).find("offset=0.010[x1]"), std::string::npos);
  EXPECT_FALSE(uses_crossfade(1, "fade"));
  EXPECT_TRUE(uses_crossfade(2, "dissolve"));
  EXPECT_FALSE(uses_crossfade(2, "hard_cut"));
}

TEST(RenderAudio, TracksPlanAndMixGraph) {
  const json request = {
      {"audio_clips",
       {{{"url", " "}},
        {{"url", "song.wav"}, {"kind", "MUSIC"}, {"gain", 10}, {"pan", 0.5}},
        {{"src", "voice.wav"}, {"track_kind", "voice"}, {"start", 3}, {"dur", 2}, {"pan", -1}}}},
      {"audioPlan",
       {{"ducking", {{"queued", true}}}, {"loudnessTarget", "-12 LUFS"}, {"truePeakCeiling", "loud"}}}};
  const auto tracks = read_audio_clip_tracks(request);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].kind, "music");
  EXPECT_DOUBLE_EQ(tracks[0].volume, 4);
  const AudioMixPlan plan = read_audio_mix_plan(request);
  EXPECT_TRUE(plan.ducking);
  EXPECT_FALSE(plan.normalize);
  EXPECT_DOUBLE_EQ(plan.loudness_target, -12);
  EXPECT_DOUBLE_EQ(plan.true_peak_ceiling, -1);
  const std::string graph = audio_mix_graph(tracks, plan, 6);
  EXPECT_NE(graph.find("pan=stereo|c0=0.500*c0|c1=1.000*c1"), std::string::npos) << graph;
  EXPECT_NE(graph.find("pan=stereo|c0=1.000*c0|c1=0.000*c1"), std::string::npos) << graph;
  EXPECT_NE(graph.find("adelay=3000|3000"), std::string::npos) << graph;
  EXPECT_NE(graph.find(",volume='if(gt(between(t\\,3.000\\,5.000)\\,0)\\,0.354813\\,1)':eval=frame"),
            std::string::npos)
      << graph;
  EXPECT_NE(graph.find("alimiter=limit=0.891251:level=false"), std::string::npos) << graph;
  EXPECT_TRUE(graph.ends_with("apad=pad_dur=6.000,atrim=duration=6.000[aout]"));

  AudioMixPlan loud;
  loud.normalize = true;
  EXPECT_NE(audio_mix_graph(tracks, loud, 6).find("alimiter=limit=0.812831"), std::string::npos);
  EXPECT_NE(second_pass_filter(loud).find("alimiter=limit=0.724436"), std::string::npos);

  // With no usable `audio_clips` entry the song members give the one track.
  const json song = {{"audio_clips", {{{"url", ""}}}},
                     {"audio_path", " a.wav "},
                     {"audio_gain", 10},
                     {"audio_start", "late"},
                     {"audio_timeline_start", 2.5}};
  EXPECT_TRUE(read_audio_clip_tracks(song).empty());
  const auto track = read_song_track(song);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->reference, "a.wav");
  EXPECT_DOUBLE_EQ(track->volume, 4);
  EXPECT_DOUBLE_EQ(track->timeline_start, 2.5);
}

}  // namespace
}  // namespace sivo::media::music
