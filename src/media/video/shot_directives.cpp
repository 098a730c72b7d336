#include "media/video/shot_directives.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "media/video/video_request.h"

namespace sivo::media {
namespace {

using nlohmann::json;

struct Phrase {
  std::initializer_list<std::string_view> words;
  std::string_view phrase;  // empty: no directive
};

std::string blanks_for_underscores(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// The first present key decides; its value counts only when it is text, trimmed and not empty.
std::optional<std::string> first_present_text(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = request.find(key);
    if (it == request.end()) continue;
    if (!it->is_string()) return std::nullopt;
    const std::string_view value = text::trim(it->get_ref<const std::string&>());
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The phrase of `value` in `table` (compared trimmed and lower-cased); a word the table lacks gives
// the value with underscores made blanks. A row with an empty phrase means no directive.
std::optional<std::string> looked_up(std::string_view value, std::initializer_list<Phrase> table) {
  const std::string lower = text::ascii_lower(text::trim(value));
  for (const Phrase& row : table)
    for (std::string_view word : row.words)
      if (word == lower) return row.phrase.empty() ? std::nullopt : std::optional<std::string>(row.phrase);
  return blanks_for_underscores(text::trim(value));
}

std::optional<std::string> camera_move_phrase(const json& request) {
  const auto move =
      first_present_text(request, {"camera_directive", "shot_directive", "camera_move", "camera_motion", "angle_change"});
  if (!move) return std::nullopt;
  return looked_up(*move,
                   {{{"auto", "automatic", "none"}, ""},
                    {{"locked"}, "locked-off tripod, no camera movement"},
                    {{"push_in", "push in"}, "slow controlled dolly in"},
                    {{"pull_out", "pull out"}, "slow controlled dolly out"},
                    {{"track_left", "track left", "truck_left", "truck left"},
                     "stabilized lateral camera track left through real three-dimensional space with strong "
                     "foreground-background parallax"},
                    {{"track_right", "track right", "truck_right", "truck right"},
                     "stabilized lateral camera track right through real three-dimensional space with strong "
                     "foreground-background parallax"},
                    {{"pan_left", "pan left"}, "smooth pan left"},
                    {{"pan_right", "pan right"}, "smooth pan right"},
                    {{"tilt_up", "tilt up"}, "smooth tilt up"},
                    {{"tilt_down", "tilt down"}, "smooth tilt down"},
                    {{"crane_up", "crane up"}, "controlled crane rise"},
                    {{"crane_down", "crane down"}, "controlled stabilized crane descent"},
                    {{"orbit", "orbit_left", "orbit left"}, "smooth orbit left around the subject"},
                    {{"orbit_right", "orbit right"}, "smooth orbit right around the subject"},
                    {{"handheld"}, "controlled cinematic handheld movement"}});
}

// Every occurrence of `needle` in `text` (ASCII case ignored) replaced by `with`, left to right.
std::string replace_ignoring_case(std::string_view text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return std::string(text);
  const std::string lower_text = text::ascii_lower(text);
  const std::string lower_needle = text::ascii_lower(needle);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = lower_text.find(lower_needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text.substr(from, at - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::optional<std::string> directive_part(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) continue;
    const std::string_view value = text::trim(it->get_ref<const std::string&>());
    if (value.empty() || text::ascii_iequals(value, "auto")) return std::nullopt;
    return blanks_for_underscores(value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_camera_directive(const json& request) {
  std::vector<std::string> phrases;
  if (auto move = camera_move_phrase(request)) phrases.push_back(*move);
  if (auto lens = directive_part(request, {"camera_lens", "lens", "focal_length"})) phrases.push_back(*lens + " cinema lens");
  if (auto framing = directive_part(request, {"shot_size", "framing"})) phrases.push_back(*framing + " framing");
  if (auto speed = directive_part(request, {"camera_speed"})) phrases.push_back(*speed + " camera speed");
  if (auto stable = directive_part(request, {"camera_stabilization", "stabilization"}))
    phrases.push_back(*stable + " stabilization");
  if (auto tracking = directive_part(request, {"camera_tracking", "camera_target", "focus_behavior"})) {
    const std::string lower = text::ascii_lower(*tracking);
    std::string phrase = *tracking;
    for (const auto& [word, said] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"subject locked", "keep the main subject consistently framed and in sharp focus"},
             {"lead subject", "track ahead of the moving subject with readable lead room"},
             {"world locked", "world-locked composition while the subject moves through the frame"},
             {"rack to subject", "single deliberate rack focus from the background to the main subject"},
             {"deep focus", "deep focus with readable foreground, subject and background"}})
      if (lower == word) phrase = said;
    phrases.push_back(phrase);
  }
  if (phrases.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& p : phrases) joined += (joined.empty() ? "" : ", ") + p;
  return joined;
}

std::optional<std::string> resolve_scene_directive(const json& request) {
  const auto scene = first_present_text(request, {"scene_directive", "scene_change", "scene_prompt"});
  std::optional<std::string> look = first_present_text(request, {"look_preset", "visual_look"});
  if (look && text::ascii_iequals(*look, "auto")) look.reset();
  if (look) {
    const std::string lower = text::ascii_lower(*look);
    for (const auto& [word, said] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"cinematic", "cinematic natural colour, controlled highlights, realistic materials"},
             {"photoreal", "neutral photoreal colour, physically plausible light and materials"},
             {"commercial", "clean premium commercial lighting, crisp product detail"},
             {"documentary", "natural documentary lighting and restrained colour"},
             {"anime", "coherent high-quality anime rendering with stable linework"}})
      if (lower == word) look = std::string(said);
  }
  if (scene && look) return *scene + "; look: " + *look;
  if (look) return "Look: " + *look;
  return scene;
}

std::optional<std::string> requested_previous_clip(const json& request) {
  return first_request_text(request,
                            {"previous_clip_path", "previous_video_path", "continue_from_video", "continuity_video_path"});
}

std::optional<std::string> video_motion_directive(const json& request) {
  const auto word = first_present_text(request, {"motion_directive", "motion", "movement", "motion_preset"});
  if (!word) return std::nullopt;
  return looked_up(
      *word,
      {{{"auto", "automatic"}, ""},
       {{"still", "minimal"}, "minimal natural subject motion; preserve pose, geometry and fine detail"},
       {{"subtle"}, "subtle physically plausible subject motion with stable proportions"},
       {{"cinematic"}, "natural cinematic subject motion with believable weight, inertia and secondary movement"},
       {{"dynamic"}, "dynamic action with believable weight and inertia, clear readable motion and stable anatomy"}});
}

std::optional<std::string> video_physics_directive(const json& request) {
  const auto word = first_present_text(request, {"physics_directive", "physical_consistency", "physics_preset"});
  if (!word) return std::nullopt;
  return looked_up(
      *word,
      {{{"auto", "automatic", "none"}, ""},
       {{"human_contact", "human contact"},
        "physically credible human balance and weight transfer; planted feet maintain clean ground contact without "
        "sliding; joints bend naturally; hands keep stable grip and finger count; no limb or body penetrates props, "
        "walls, clothing or the ground"},
       {{"vehicle_grip", "vehicle grip"},
        "coherent rigid vehicle geometry; wheels stay attached and rotate in proportion to travel; tyres maintain "
        "believable road contact and lateral grip; suspension reacts to load transfer; steering angle, acceleration, "
        "braking, drift and body roll remain physically consistent; no wheel sliding unless the scene explicitly "
        "calls for a skid"},
       {{"rigid_contact", "rigid contact"},
        "rigid objects preserve volume and shape; contacts, support, momentum, gravity and collision response remain "
        "coherent; no interpenetration, teleportation, floating or unexplained deformation"},
       {{"cloth_hair", "cloth hair", "cloth and hair"},
        "cloth and hair preserve attachment points and respond continuously to body motion, inertia, gravity and "
        "wind; secondary motion settles naturally without clipping, stretching or changing material"},
       {{"fluid_smoke", "fluid smoke", "fluids"},
        "water, liquid, fire and smoke move as continuous material with coherent source, flow, turbulence, buoyancy "
        "and dissipation; preserve temporal continuity without boiling texture, popping or disconnected particles"}});
}

std::optional<std::string> video_audio_directive(const json& request) {
  bool requested = false;
  if (request.is_object())
    for (const char* key : {"generate_audio", "native_audio"})
      if (const auto it = request.find(key); it != request.end()) {
        requested = it->is_boolean() && it->get<bool>();
        break;
      }
  const auto audio_text = first_present_text(request, {"audio_prompt", "sound_prompt", "dialogue_prompt"});
  std::optional<std::string> speech;
  if (const auto mode = first_present_text(request, {"speech_mode", "dialogue_mode"}))
    speech = looked_up(
        *mode,
        {{{"natural", "auto", "automatic"}, ""},
         {{"visible_dialogue", "visible dialogue"},
          "visible on-camera dialogue from one clearly identified speaker; preserve that speaker's face and identity "
          "while mouth and jaw movement follow the timing and cadence of the spoken words; other visible people keep "
          "their mouths naturally still"},
         {{"voiceover", "voice-over"},
          "off-camera voice-over with no visible speaker; visible mouths remain naturally closed unless the scene "
          "description explicitly assigns dialogue"},
         {{"no_speech", "no speech", "silent_dialogue"},
          "no spoken words, no vocalization and no lip movement; generate only scene ambience and physically matched "
          "effects"}});
  const auto language = first_present_text(request, {"audio_language", "speech_language"});
  if (!audio_text && !speech && !requested) return std::nullopt;
  std::string out = "Synchronized production audio";
  if (speech) out += "; " + *speech;
  if (language) out += "; spoken language: " + *language;
  out += "; " + audio_text.value_or("natural ambience and physically matched sound effects");
  return out;
}

std::string neutralize_performer_names(std::string_view prompt, const json& request) {
  std::string out(text::trim(prompt));
  if (request.is_object())
    for (const char* key : {"performer_name", "identity_name", "subject_name", "artist_name"})
      if (const auto it = request.find(key); it != request.end() && it->is_string())
        if (const std::string_view name = text::trim(it->get_ref<const std::string&>()); !name.empty())
          out = replace_ignoring_case(out, name, "the man");
  for (const char* word : {"recognisable", "recognizable"}) out = replace_ignoring_case(out, word, "single clearly visible");
  return out;
}

}  // namespace sivo::media
