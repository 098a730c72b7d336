#include "media/music/plan/song_intake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/process.h"
#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(LyricTimestamp, ReadsBracketedColonAndCommaForms) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"[00:12.50]", 12.5},      {"[1:02:03,5]", 3723.5}, {"45", 45.0},
      {" 0:45 ", 45.0},          {"[[2:00]]", 120.0},     {"-3", 0.0},
      {"1:2:3:4", std::nullopt}, {"ar", std::nullopt},    {"1::2", std::nullopt},
      {"", std::nullopt},        {"inf", std::nullopt},
  };
  for (const auto& [stamp, seconds] : cases) {
    const auto got = parse_lyric_timestamp(stamp);
    ASSERT_EQ(got.has_value(), seconds.has_value()) << stamp;
    if (seconds) {
      EXPECT_DOUBLE_EQ(*got, *seconds) << stamp;
    }
  }
}

TEST(TimedLyrics, BracketAndSeparatorLinesSortedWithNearRepeatsDropped) {
  const auto lines = parse_timed_lyrics(
      "[ar:Some Artist]\r\n[00:20.00]later\n12.5|hello\n\n 13\ttab line \nhello|12.5\n[00:30.00]\n"
      "5.000|la\n5.005|la\n5.005|na\n[00:01.00][00:02.00]double\nno separator here\n");
  std::vector<std::pair<double, std::string>> got;
  for (const auto& l : lines) got.emplace_back(l.time, l.text);
  const std::vector<std::pair<double, std::string>> want = {
      {1.0, "[00:02.00]double"}, {5.0, "la"},        {5.005, "na"},
      {12.5, "hello"},           {13.0, "tab line"}, {20.0, "later"}};
  EXPECT_EQ(got, want);
}

TEST(LyricLines, PlainLyricsSpreadOverTheSongWhenTimedOnesGiveNothing) {
  const json request = {{"timed_lyrics", "not a stamp at all\n[xx]nothing"},
                        {"lyrics", "one\n\n two \nthree\n"}};
  const auto lines = read_lyric_lines(request, 30.0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_DOUBLE_EQ(lines[0].time, 0);
  EXPECT_DOUBLE_EQ(lines[1].time, 10);
  EXPECT_EQ(lines[1].text, "two");
  EXPECT_DOUBLE_EQ(lines[2].time, 20);
  // The first present key decides: a number under the timed key counts as no text, and the
  // plain key after it is still read.
  EXPECT_EQ(read_lyric_lines({{"lyrics_timed", 3}, {"lyrics_text", "a"}}, 10).size(), 1u);
  EXPECT_TRUE(read_lyric_lines({{"lyrics", 4}, {"plain_lyrics", "a"}}, 10).empty());
}

TEST(SongDuration, FirstPresentKeyDecides) {
  const std::vector<std::pair<json, std::optional<double>>> cases = {
      {{{"duration_seconds", 0.5}}, std::nullopt},
      {{{"duration_seconds", 0.51}}, 0.51},
      {{{"duration_seconds", "212.4"}}, 212.4},
      {{{"song_duration_seconds", 180}}, 180.0},
      {{{"duration_seconds", nullptr}, {"song_duration_seconds", 180}}, std::nullopt},
      {{{"duration_seconds", " 12"}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& [request, seconds] : cases) {
    const auto got = resolve_song_duration(request);
    ASSERT_EQ(got.has_value(), seconds.has_value()) << request;
    if (seconds) {
      EXPECT_DOUBLE_EQ(*got, *seconds);
    } else {
      EXPECT_EQ(got.error().message, kSongDurationRequired);
    }
  }
}

TEST(VisualCues, TextCuesCarryTheirPerformerMarks) {
  const json request = {{"performer_name", "Ada"},
                        {"visual_cues_text",
                         "[00:30.00][NO PERFORMER] empty hall\n[00:31.00][No Performer] hall two\n"
                         "[00:10.00]ada walks in\n[00:20.00][performer] sings\n[00:40.00][symbolic]"}};
  const auto cues = read_visual_cues(request);
  ASSERT_EQ(cues.size(), 5u);
  EXPECT_EQ(cues[0].text, "ada walks in");
  EXPECT_EQ(cues[0].presence, CuePresence::Performer);
  EXPECT_EQ(cues[1].text, "sings");
  EXPECT_EQ(cues[1].presence, CuePresence::Performer);
  EXPECT_EQ(cues[2].text, "empty hall");
  EXPECT_EQ(cues[2].presence, CuePresence::NoPerformer);
  EXPECT_EQ(cues[3].text, "[No Performer] hall two");
  EXPECT_EQ(cues[3].presence, CuePresence::NoPerformer);
  EXPECT_EQ(cues[4].text, "");
  EXPECT_EQ(cues[4].presence, CuePresence::NoPerformer);
  // A name of blanks marks nothing.
  const auto unnamed = read_visual_cues({{"performer_name", "  "}, {"visual_cues_text", "[0:01] ada walks"}});
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_EQ(unnamed[0].presence, CuePresence::Unspecified);
}

TEST(VisualCues, RecordsSkipUnusableEntriesAndAnArrayHidesTheText) {
  const json request = {
      {"visual_cues",
       {{{"time", "0:45"}, {"visual", " a harbour "}, {"show_performer", true}},
        {{"time", 3}, {"visual", 7}, {"prompt", "ignored: visual decides"}},
        {{"start", -2}, {"prompt", "from the start"}, {"identity_required", "yes"}, {"show_performer", true}},
        {{"start", "soon"}, {"visual", "no time"}},
        {{"time", 9}, {"direction", "river"}, {"identity_required", false}}}},
      {"visual_cues_text", "[0:01] never read"}};
  const auto cues = read_visual_cues(request);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_DOUBLE_EQ(cues[0].time, 0);
  EXPECT_EQ(cues[0].text, "from the start");
  EXPECT_EQ(cues[0].presence, CuePresence::Unspecified);
  EXPECT_EQ(cues[1].text, "river");
  EXPECT_EQ(cues[1].presence, CuePresence::NoPerformer);
  EXPECT_DOUBLE_EQ(cues[2].time, 45);
  EXPECT_EQ(cues[2].text, "a harbour");
  EXPECT_EQ(cues[2].presence, CuePresence::Performer);
  EXPECT_TRUE(read_visual_cues({{"visual_cues", json::array()}, {"visual_cues_text", "[0:01] x"}}).empty());
}

// The set-up's numpy interpreter, as the node is given it in SIVO_MEDIA_QC_PYTHON.
std::optional<std::string> numpy_python() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const fs::path python = fs::path(home) / ".cache/sivora/llama-3.22.1/venv/bin/python";
  if (!fs::exists(python)) return std::nullopt;
  return python.string();
}

TEST(SongAnalysis, FindsTheClickGridOfARealSongAndRefusesANonSong) {
  const auto python = numpy_python();
  SIVO_SKIP_UNLESS_INSTALLED(python && find_program("sox") && find_program("ffmpeg"))
      << "needs sox, ffmpeg and numpy";
  testing::TempDir dir;
  const fs::path song = dir.path() / "song.wav";
  // A 6 s song: a 220 Hz tone with a click every half second (120 beats a minute).
  const std::string make =
      "cd '" + dir.path().string() +
      "' && sox -n -r 48000 -c 2 tone.wav synth 6 sine 220 vol 0.3 && "
      "sox -n -r 48000 -c 2 click.wav synth 0.02 square 1000 vol 0.9 : synth 0.48 sine 0 vol 0 && "
      "sox click.wav clicks.wav repeat 11 && sox -m tone.wav clicks.wav song.wav";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const MapEnv env{{"SIVO_MEDIA_QC_PYTHON", *python}, {"PATH", std::getenv("PATH")}};
  auto analysis = run_song_analysis(song, std::chrono::seconds(120), nullptr, env);
  ASSERT_TRUE(analysis) << analysis.error().message;
  EXPECT_EQ((*analysis)["ok"], true);
  EXPECT_NEAR((*analysis)["duration_seconds"].get<double>(), 6.0, 0.01);
  EXPECT_NEAR((*analysis)["tempo_bpm"].get<double>(), 120.0, 3.0);
  const json& beats = (*analysis)["beat_times"];
  ASSERT_GE(beats.size(), 10u) << beats;
  for (const json& beat : beats) {
    const double t = beat.get<double>();
    EXPECT_NEAR(t, std::round(t * 2) / 2, 0.04) << "beat off the click grid: " << beats;
  }
  ASSERT_TRUE((*analysis)["energy_curve"].is_array());
  EXPECT_TRUE((*analysis)["energy_curve"][0].contains("energy"));

  const fs::path text = dir.path() / "notes.wav";
  std::ofstream(text) << "not audio";
  auto refused = run_song_analysis(text, std::chrono::seconds(60), nullptr, env);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Music analysis failed: could not decode the song"))
      << refused.error().message;
}

}  // namespace
}  // namespace sivo::media::music
