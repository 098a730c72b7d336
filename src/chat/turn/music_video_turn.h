// Music videos from chat: a message with a song attached and its words after "Lyrics:" starts a
// music-video project, and a later message naming shots ("redo shot_3 with more light") revises
// the project whose job id an earlier reply of the conversation carries. These are the words of
// those turns: what the message holds, the request bodies and the replies.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::chat {

struct MusicVideoInputs {
  std::optional<std::string> song;               // the first audio attachment's path, trimmed
  std::optional<std::string> lyrics;             // the words after "Lyrics:" (else "LYRICS:"), trimmed
  std::vector<std::string> identity_references;  // attached pictures, at most four
};
MusicVideoInputs music_video_inputs(std::string_view message, const nlohmann::json& attachments);

// The question for what is missing; none when the song and the lyrics are both given.
std::optional<std::string> music_video_missing_inputs_reply(const MusicVideoInputs& inputs);
nlohmann::json music_video_creation_body(std::string_view message, const MusicVideoInputs& inputs);
// The reply to the create answer: its error, or the plan it returned described.
std::string music_video_creation_reply(const nlohmann::json& answer);

// The first word starting "media_" of at least 30 characters in the contents, newest first.
std::optional<std::string> find_music_video_job_id(const std::vector<std::string>& contents_newest_first);
nlohmann::json music_video_revision_body(std::string_view message);
std::string music_video_revision_reply(std::string_view job_id, const nlohmann::json& answer,
                                       std::string_view message);

}  // namespace sivo::chat
