#include "api/media/storyboard_plan.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/text.h"
#include "media/image/prompt_tests.h"
#include "media/music/render/render_spec.h"

namespace sivo::api::media_routes {
namespace {

using nlohmann::json;
using List = std::vector<std::string_view>;

const List kCameraDuo = {"opening wide two-character hero shot with readable spacing and motion intent",
                         "side tracking shot that keeps both lead subjects visible and distinct",
                         "three-quarter action angle with clear interaction and no character overlap",
                         "wider beat with readable blocking, silhouettes, and relative distance",
                         "closer impact angle that still preserves both lead subjects",
                         "aftermath follow shot that keeps the same duo and stable continuity"};
const List kCameraWalking = {"opening medium-wide follow shot with obvious full-body walking motion",
                             "side tracking shot that keeps the subject translating through frame",
                             "three-quarter moving angle with clear stride and parallax",
                             "wider editorial shot that shows the subject crossing the environment",
                             "profile follow shot with readable step cycle and stable identity",
                             "rear three-quarter follow shot with clean locomotion and scene depth"};
const List kCameraAction = {"opening hero medium shot with immediate readable body motion",
                            "side tracking shot with strong motion parallax",
                            "low-angle push with clear speed and impact",
                            "over-shoulder pursuit angle with locked subject continuity",
                            "wide follow shot with full-body movement and clean silhouette",
                            "closer cut-in on the strongest action beat"};
const List kCameraAnime = {"anime-style hero shot with crisp linework and stable face design",
                           "dynamic three-quarter angle with strong pose readability",
                           "side follow shot with clear cel-shaded motion arcs",
                           "wider environment shot with clean composition and subject continuity",
                           "close emotional beat with stable facial design and eye detail",
                           "stylized low-angle shot with dramatic framing and clear silhouette"};
const List kCameraMusic = {"opening outside-body editorial hero shot with polished camera drift",
                           "first-person POV movement shot tied to the lyric beat",
                           "closer performance angle with expressive detail and subject lock",
                           "wide beat switch with distinct composition and parallax",
                           "low-angle tracking shot with stronger silhouette and motion cues",
                           "cutaway detail shot that still preserves the same hero subject",
                           "overhead or crane-like angle revealing the location and blocking",
                           "rear three-quarter follow shot with clear body movement"};
const List kCameraDefault = {"opening hero frame with clean subject introduction",
                             "fresh side angle with obvious camera change and continuity",
                             "closer detail shot while keeping the same subject identity",
                             "wider environmental shot with natural parallax",
                             "profile tracking angle with stable motion",
                             "editorial cutaway that still feels part of the same sequence"};

const List kBeatsDuo = {"show both lead subjects clearly with stable anatomy and readable interaction",
                        "continue the action while preserving both character designs and spacing",
                        "land the fight or interaction beat without merging the subjects together",
                        "keep the duel readable with clean silhouettes and grounded motion mechanics",
                        "carry both leads into the next beat with the same wardrobe and proportions",
                        "show the aftermath or transition with both characters still coherent and distinct"};
const List kBeatsWalking = {
    "show a clear stride cycle and real subject movement through the scene",
    "keep the walking motion obvious while preserving the same identity and wardrobe",
    "make the subject advance through frame instead of holding a static portrait pose",
    "carry the same walk with a different angle and readable body mechanics",
    "show the next beat of the movement with stable anatomy and clothing continuity",
    "keep the locomotion natural, confident, and editorially intentional"};
const List kBeatsAction = {"start mid-motion with believable momentum and no limb warping",
                           "continue the action with a stronger trajectory and readable body mechanics",
                           "show the impact beat clearly while preserving the same subject design",
                           "follow through after the action with grounded motion and balance",
                           "build speed and intent without losing the same character identity",
                           "land the motion beat with stable anatomy and clean silhouette"};
const List kBeatsAnime = {"keep facial design, hairstyle, and costume perfectly stable across the sequence",
                          "push the anime motion beat with clean pose lines and no painterly drift",
                          "show the next story beat with crisp cel shading and stable character identity",
                          "hold the same hero design while changing shot scale and perspective",
                          "make the progression feel like connected anime keyframes",
                          "preserve the same art direction while varying camera placement"};
const List kBeatsMusic = {
    "editorial progression with the same lead subject, hard-cut rhythm, and no dissolve",
    "shift the body language and performance beat while preserving identity",
    "make the next shot feel like a deliberate cut in the same music video",
    "keep the styling and wardrobe locked while changing composition",
    "increase shot variety without changing the hero subject",
    "preserve the same look and mood as the sequence evolves"};
const List kBeatsDefault = {"keep the same subject identity, wardrobe, and world state",
                            "make the next shot clearly different in framing but not a reset",
                            "preserve continuity while revealing a new angle or detail",
                            "carry the same subject into the next shot with natural progression",
                            "make the sequence feel connected and editorially intentional",
                            "maintain the same hero subject while evolving the composition"};

const List kScenesAction = {
    "transition into the next beat of the same action scene with new blocking",
    "move the subject into a new position or lane while keeping the same environment logic",
    "change the part of the location but preserve the same action continuity and identity"};
const List kScenesMusic = {
    "hard cut into a new lighting beat or stage setup while preserving the same hero subject",
    "move into a distinct editorial setup that still belongs to the same music video world",
    "change the environment cues and shot scale so the next beat feels fresh and intentional"};
const List kScenesGeneral = {
    "shift into a new part of the environment while preserving subject identity and style",
    "transition into the next scene beat with deliberate framing and continuity",
    "change the environment cues enough to read as a new scene, not a reset"};

std::string lower_of(std::string_view text) { return text::ascii_lower(text); }

bool has(std::string_view prompt, std::initializer_list<std::string_view> terms) {
  return media::prompt_contains_any_term(lower_of(prompt), terms);
}

std::string request_prompt(const json& request) {
  const auto it = request.is_object() ? request.find("prompt") : request.end();
  return it != request.end() && it->is_string() ? it->get<std::string>() : "";
}

bool has_any_key(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return false;
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return request.contains(k); });
}

struct Kinds {
  bool action, walking, two, anime, music;
};

Kinds kinds_of(const json& request) {
  const std::string prompt = request_prompt(request);
  return {prompt_mentions_action(prompt), prompt_mentions_walking(prompt),
          prompt_mentions_two_subjects(prompt), prompt_mentions_anime(prompt),
          media::music::is_music_video_project(lower_of(prompt), request)};
}

std::pair<uint32_t, uint32_t> scale_to_long_edge(uint32_t width, uint32_t height, uint32_t edge) {
  const uint32_t larger = std::max(width, height);
  if (width == 0 || height == 0 || edge >= larger) return {width, height};
  const double w = std::round(static_cast<double>(width) * edge / larger);
  const double h = std::round(static_cast<double>(height) * edge / larger);
  return {static_cast<uint32_t>(std::clamp(w, 384.0, 1280.0)),
          static_cast<uint32_t>(std::clamp(h, 224.0, 1280.0))};
}

std::vector<std::string> request_beats(const json& request) {
  std::vector<std::string> beats;
  if (auto it = request.find("beats"); it != request.end() && it->is_array()) {
    for (const json& beat : *it)
      if (beat.is_string() && !text::trim(beat.get_ref<const std::string&>()).empty())
        beats.emplace_back(text::trim(beat.get_ref<const std::string&>()));
    return beats;
  }
  for (const char* key : {"beats_text", "story_beats"})
    if (auto it = request.find(key); it != request.end()) {
      if (!it->is_string()) break;
      const std::string& text = it->get_ref<const std::string&>();
      size_t start = 0;
      while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text::trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) beats.emplace_back(line);
        start = end + 1;
      }
      break;
    }
  return beats;
}

}  // namespace

std::optional<uint32_t> storyboard_duration(const json& request) {
  if (!request.is_object()) return std::nullopt;
  for (const char* key :
       {"duration_seconds", "target_duration_seconds", "sequence_duration_seconds", "total_duration_seconds"})
    if (auto it = request.find(key); it != request.end()) {
      if (!it->is_number_integer()) return std::nullopt;
      const int64_t value = it->is_number_unsigned()
                                ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), UINT32_MAX))
                                : it->get<int64_t>();
      if (value <= 0) return std::nullopt;
      return static_cast<uint32_t>(std::min<int64_t>(value, UINT32_MAX));
    }
  return std::nullopt;
}

bool prompt_mentions_action(std::string_view prompt) {
  return has(prompt, {"walking", "walking shot", "strolling", "stride",     "running", "sprinting",
                      "chasing", "fight",        "fighting",  "battle",     "punch",   "kick",
                      "jump",    "leap",         "parkour",   "dance",      "dancing", "performance",
                      "skate",   "motorcycle",   "car chase", "action shot"}) ||
         has(prompt, {"sword fight", "martial arts", "combat", "gunfight", "pursuit", "choreography", "stunt",
                      "explosion", "impact", "fast motion"});
}

bool prompt_mentions_walking(std::string_view prompt) {
  return has(prompt,
             {"walk", "walking", "stroll", "strolling", "stride", "striding", "run", "running", "runner",
              "sprint", "sprinting", "jog", "jogging", "chase", "follow shot", "street walk"});
}

bool prompt_mentions_two_subjects(std::string_view prompt) {
  if (has(prompt, {"two people", "two women", "two men", "two characters", "multiple people", "group", "team",
                   "crowd", "duo", "couple", "friends", "band", "audience"}))
    return true;
  const bool counted =
      prompt.find("two ") != std::string_view::npos || prompt.find("three ") != std::string_view::npos;
  return counted && has(prompt, {"person", "people", "woman", "women", "man", "men", "character",
                                 "characters", "fighter", "fighters", "hero", "heroes"});
}

bool prompt_mentions_anime(std::string_view prompt) {
  return has(prompt, {"anime", "manga", "anime illustration", "anime art", "cel-shaded", "cel shaded",
                      "cartoon", "chibi", "toon", "waifu"});
}

bool prompt_mentions_portrait_subject(std::string_view prompt) {
  const bool empty_scene =
      has(prompt, {"uninhabited", "no person", "no people", "no human", "no body", "no face", "zero people",
                   "zero humans", "without people", "without any people"});
  if (!empty_scene && has(prompt, {"portrait", "headshot", "close up", "closeup", "beauty shot",
                                   "fashion photo", "editorial", "face", "selfie"}))
    return true;
  return has(prompt, {"portrait", "headshot", "selfie", "close up", "closeup", "fashion", "beauty", "woman",
                      "man", "girl", "boy", "face"});
}

json storyboard_generation_defaults(const json& request) {
  json defaults = json::object();
  const auto duration = storyboard_duration(request);
  if (!duration || *duration < 20) return defaults;
  const uint32_t d = *duration;
  const Kinds k = kinds_of(request);
  if (!has_any_key(request, {"preset"})) defaults["preset"] = "fast";
  if (k.music && !has_any_key(request, {"transition_mode", "sequence_transition", "transition"})) {
    defaults["transition_mode"] = "hard_cut";
    defaults["transition_overlap"] = 0.0;
  }
  if (!has_any_key(request, {"clip_sec"})) defaults["clip_sec"] = d >= 120 ? 5 : 4;
  const int rate = d >= 120 ? 10 : 12;
  if (!has_any_key(request, {"frame_rate"})) defaults["frame_rate"] = rate;
  if (!has_any_key(request, {"frame_rate", "sequence_frame_rate"})) defaults["sequence_frame_rate"] = rate;
  if (!has_any_key(request, {"width", "height", "resolution"})) {
    const bool moving = k.action || k.walking;
    uint32_t edge = 0;
    if (d < 45)
      edge = moving || k.anime ? 960 : 1024;
    else if (d < 120)
      edge = moving || k.anime || k.music ? 960 : 896;
    else
      edge = moving || k.anime ? 896 : 832;
    const bool portrait = prompt_mentions_portrait_subject(request_prompt(request)) && !moving;
    const auto [w, h] = portrait ? scale_to_long_edge(576, 1024, edge) : scale_to_long_edge(1024, 576, edge);
    defaults["width"] = w;
    defaults["height"] = h;
    if (!request.contains("sequence_width")) defaults["sequence_width"] = w;
    if (!request.contains("sequence_height")) defaults["sequence_height"] = h;
  }
  return defaults;
}

uint32_t storyboard_shot_count(uint32_t duration, double clip_seconds) {
  const double clip = std::clamp(clip_seconds, 2.5, 6.0);
  return static_cast<uint32_t>(std::clamp(std::ceil(duration / clip), 1.0, 72.0));
}

std::vector<json> plan_storyboard_shots(const json& request, uint32_t count) {
  const Kinds k = kinds_of(request);
  const List* camera = &kCameraDefault;
  const List* beats = &kBeatsDefault;
  const List* scenes = &kScenesGeneral;
  if (k.action && k.two) {
    camera = &kCameraDuo, beats = &kBeatsDuo, scenes = &kScenesAction;
  } else if (k.walking && k.action) {
    camera = &kCameraWalking, beats = &kBeatsWalking, scenes = &kScenesAction;
  } else if (k.walking) {
    camera = &kCameraWalking, beats = &kBeatsWalking, scenes = k.music ? &kScenesMusic : &kScenesGeneral;
  } else if (k.action) {
    camera = &kCameraAction, beats = &kBeatsAction, scenes = &kScenesAction;
  } else if (k.anime) {
    camera = &kCameraAnime, beats = &kBeatsAnime, scenes = k.music ? &kScenesMusic : &kScenesGeneral;
  } else if (k.music) {
    camera = &kCameraMusic, beats = &kBeatsMusic, scenes = &kScenesMusic;
  }
  const std::vector<std::string> given = request_beats(request);
  const std::string prompt(text::trim(request_prompt(request)));
  std::vector<json> shots;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string beat = i < given.size() ? given[i] : std::string((*beats)[i % beats->size()]);
    json shot = {{"prompt", prompt + (prompt.ends_with(".") ? " " : ". ") + std::string(text::trim(beat))},
                 {"camera_directive", std::string((*camera)[i % camera->size()])},
                 {"shot_index", i}};
    if (i > 0) {
      std::string mode = "new_angle";
      if (k.music && k.action)
        mode = i % 3 == 0 || i % 4 == 0 ? "scene_change" : "music_video";
      else if (k.music)
        mode = i % 3 == 0 ? "scene_change" : "music_video";
      else if (k.action)
        mode = i % 4 == 0 ? "scene_change" : "new_angle";
      shot["sequence_mode"] = mode;
      if (mode == "scene_change") shot["scene_directive"] = std::string((*scenes)[i % 3]);
    }
    shots.push_back(std::move(shot));
  }
  return shots;
}

}  // namespace sivo::api::media_routes
