#include "chat/turn/music_video_turn.h"

#include <fmt/format.h>

#include <charconv>

#include "chat/turn/image_description.h"
#include "chat/turn/turn_routing.h"
#include "core/json_member.h"
#include "core/text.h"
#include "media/music/plan/shot_references.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

const json* json_at(const json& value, const char* pointer) {
  const json::json_pointer at(pointer);
  return value.is_object() && value.contains(at) ? &value[at] : nullptr;
}

// A whole number from 0 up, however the JSON value holds it.
std::optional<uint64_t> count_of(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  const int64_t n = value->get<int64_t>();
  return n >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(n)) : std::nullopt;
}

std::string error_text(const json& error) {
  return error.is_string() ? error.get<std::string>() : error.dump();
}

}  // namespace

MusicVideoInputs music_video_inputs(std::string_view message, const json& attachments) {
  MusicVideoInputs in;
  if (attachments.is_array())
    for (const json& a : attachments)
      if (a.is_object() && is_audio_attachment(a)) {
        const std::string path = text_member_or(a, "path");
        if (const std::string_view trimmed = text::trim(path); !trimmed.empty())
          in.song = std::string(trimmed);
        break;
      }
  for (std::string_view marker : {"Lyrics:", "LYRICS:"})
    if (const size_t at = message.find(marker); at != std::string_view::npos) {
      const std::string_view words = text::trim(message.substr(at + marker.size()));
      if (!words.empty()) in.lyrics = std::string(words);
      break;
    }
  for (std::string& reference : image_references(attachments)) {
    if (in.identity_references.size() == 4) break;
    in.identity_references.push_back(std::move(reference));
  }
  return in;
}

std::optional<std::string> music_video_missing_inputs_reply(const MusicVideoInputs& in) {
  if (in.song && in.lyrics) return std::nullopt;
  const std::string_view need = !in.song && !in.lyrics
                                    ? "attach the song file and include the words after `Lyrics:`"
                                : !in.song ? "attach the song file"
                                           : "include the words after `Lyrics:`";
  return fmt::format(
      "I can run this as a complete autonomous music-video project, but I need you to {}. I won't guess the "
      "master "
      "audio or silently reuse rejected clips.",
      need);
}

json music_video_creation_body(std::string_view message, const MusicVideoInputs& in) {
  const bool photos = !in.identity_references.empty();
  return json{{"purpose", "music_project"},
              {"prompt", message},
              {"creative_direction", message},
              {"audio_path", in.song.value_or("")},
              {"lyrics", in.lyrics.value_or("")},
              {"identity_reference_paths", in.identity_references},
              {"performer_presence", photos ? "intercut" : "none"},
              {"target_resolution", "1920x1080"},
              {"enhance_clips", true},
              {"max_retries_per_shot", 3},
              {"restore_operator_after_media", true}};
}

std::string music_video_creation_reply(const json& answer) {
  if (answer.is_object() && answer.contains("error"))
    return "The music-video project did not start: " + error_text(answer["error"]);
  const json* id = json_at(answer, "/job_id");
  const std::string job = id && id->is_string() ? id->get<std::string>() : "unknown";
  const uint64_t shots = count_of(json_at(answer, "/project/plan/shot_count")).value_or(0);
  const uint64_t performer_shots = count_of(json_at(answer, "/project/plan/identity_shot_count")).value_or(0);
  const json* presence = json_at(answer, "/project/plan/performer_presence");
  const std::string mode = presence && presence->is_string() ? presence->get<std::string>() : "selective";
  const json* seconds = json_at(answer, "/project/plan/duration_seconds");
  const json* beats = json_at(answer, "/project/plan/edit_rhythm/beat_aligned");
  const bool on_beat = beats && beats->is_boolean() && beats->get<bool>();
  std::string length;
  if (seconds && seconds->is_number())
    length = fmt::format(" over {:.1f} s of the song", seconds->get<double>());
  const std::string performer =
      performer_shots == 0
          ? fmt::format(
                "No shot asks for the supplied performer (presence: {}), so the story carries the video.",
                mode)
          : fmt::format(
                "The supplied performer appears in {} of them (presence: {}), anchoring key performance "
                "moments without occupying every frame.",
                performer_shots, mode);
  return fmt::format(
      "I\u2019ve directed project `{}` as a {}-shot arc{}, cut {}. {} I\u2019ll expose each candidate and my "
      "accept/reject reason live, revise failures in this same project, and publish nothing until the moving "
      "edit "
      "passes identity, anatomy, motion, continuity and song-lock checks.",
      job, shots, length, on_beat ? "on the song's beats" : "at its lyric and cue changes", performer);
}

std::optional<std::string> find_music_video_job_id(const std::vector<std::string>& contents_newest_first) {
  for (const std::string& content : contents_newest_first)
    for (std::string_view word : media::music::reference_words(content))
      if (word.starts_with("media_") && word.size() >= 30) return std::string(word);
  return std::nullopt;
}

json music_video_revision_body(std::string_view message) {
  const std::string lower = text::to_lower(message);
  const auto has = [&lower](std::initializer_list<std::string_view> phrases) {
    for (std::string_view p : phrases)
      if (lower.find(p) != std::string::npos) return true;
    return false;
  };
  json identity = nullptr;
  if (has({"story-only", "story only", "without performer", "no performer", "performer must not appear"}))
    identity = false;
  else if (has({"performer shot", "show performer", "include performer", "show my dad", "include my dad"}))
    identity = true;
  json indices = json::array();
  const std::string ascii = text::ascii_lower(message);
  bool only = false;
  for (size_t at = ascii.find("only shot_"); at != std::string::npos && !only;
       at = ascii.find("only shot_", at + 1)) {
    const std::string_view digits = std::string_view(ascii).substr(at + 10);
    uint32_t n = 0;
    const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (read.ec == std::errc{} && read.ptr != digits.data() && n >= 1) {
      indices.push_back(n - 1);
      only = true;
    }
  }
  if (!only)
    for (uint32_t index : media::music::parse_shot_references(message)) indices.push_back(index);
  return json{{"instruction", message},
              {"identity_required", identity},
              {"shot_indices", indices},
              {"max_retries_per_shot", 4}};
}

std::string music_video_revision_reply(std::string_view job_id, const json& answer,
                                       std::string_view message) {
  if (answer.is_object() && answer.contains("error"))
    return "I reviewed the existing production and could not apply that revision yet: " +
           error_text(answer["error"]);
  if (auto candidate = media::music::requested_candidate_number(message))
    return fmt::format(
        "I kept the same production `{}` and promoted archived candidate {} after rerunning its current "
        "identity and "
        "visual gates. Operator recorded the accepted reuse, preserved every earlier approved frame, and "
        "Sivo has "
        "continued directly to the next missing shot. The live card now shows candidates and verdicts; open "
        "its "
        "Rarerorid link for the full timeline and review history.",
        job_id, *candidate);
  std::string shots;
  if (const json* revised = json_at(answer, "/revised_shot_indices"); revised && revised->is_array())
    for (const json& index : *revised)
      if (auto i = count_of(&index)) {
        if (!shots.empty()) shots += ", ";
        shots += fmt::format("shot_{:03}", *i + 1);
      }
  if (shots.empty()) shots = "the currently failed shot";
  std::string direction(message);
  for (char& c : direction)
    if (c == '*') c = ' ';
  return fmt::format(
      "I kept the same production `{}` and reopened {} inside the existing edit. Your direction was: "
      "\u201c{}\u201d. "
      "I\u2019m preserving the approved material around it, generating replacement candidates now, and "
      "checking the "
      "literal action and spatial composition\u2014not merely accepting a similar mood. Operator\u2019s live "
      "card will "
      "show each candidate and the concrete reason I accept or reject it.",
      job_id, shots, direction);
}

}  // namespace sivo::chat
