// What a music-video request says of its song: the song's length, its lyric lines (timed, or plain
// lines spread over the song), the visual cues that direct its passages with their performer marks,
// and the beat and energy analysis of the song file made by our own analysis script.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "media/ops/media_tool.h"  // probe_song_duration

namespace sivo::media::music {

struct TimedLyric {
  double time = 0;   // seconds from the start of the song, never negative
  std::string text;  // trimmed, never empty
};

enum class CuePresence { NoPerformer, Performer, Unspecified };

struct VisualCue {
  double time = 0;
  std::string text;
  CuePresence presence = CuePresence::Unspecified;
};

inline constexpr std::string_view kSongDurationRequired =
    "Song duration is required. Upload the song so Generator can measure it, or provide duration_seconds.";
inline constexpr std::string_view kLyricsRequired =
    "Lyrics are required: provide plain `lyrics` (one line per lyric), or timed LRC lyrics such as "
    "[00:12.50] "
    "lyric text.";

// "[mm:ss.xx]", "h:mm:ss", "ss" with "," for "." in seconds; negative values become 0.
std::optional<double> parse_lyric_timestamp(std::string_view text);
// LRC-style "[stamp] text" lines or "stamp<TAB or |>text" lines, sorted by time (stable), with a
// line dropped when it repeats the text of the kept line less than 0.01 s before it.
std::vector<TimedLyric> parse_timed_lyrics(std::string_view text);
// The first present key of `keys` in `request`; none when no key is present.
const nlohmann::json* first_present(const nlohmann::json& request, std::initializer_list<const char*> keys);
// The lines of the first present timed-lyrics key (`timed_lyrics`, `lyrics_timed`, `lyrics_lrc`).
std::vector<TimedLyric> read_timed_lyric_lines(const nlohmann::json& request);
// The timed lyrics when they give a line, else the plain lyrics spread evenly over `song_seconds`.
std::vector<TimedLyric> read_lyric_lines(const nlohmann::json& request, double song_seconds);
// The cue records of `visual_cues` when it is an array, else the timed cue text, sorted by time.
std::vector<VisualCue> read_visual_cues(const nlohmann::json& request);
// `duration_seconds` (else `song_duration_seconds`): a number or a decimal string above 0.5 s.
Result<double> resolve_song_duration(const nlohmann::json& request);


// The song analysis script ("music_video_audio_analysis.py" of the scripts folder) run on a song
// of the media folders with the media-QC interpreter for at most `limit` (180 s in production);
// its whole JSON object when it says `ok` and carries a `beat_times` array, else the failure text.
Result<nlohmann::json> run_song_analysis(const std::filesystem::path& song, std::chrono::seconds limit,
                                         const std::shared_ptr<CancelToken>& cancel = nullptr,
                                         const Env& env = ProcessEnv::instance());

}  // namespace sivo::media::music
