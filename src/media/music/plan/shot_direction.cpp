#include "media/music/plan/shot_direction.h"

#include <fmt/format.h>

#include <array>

#include "core/text.h"

namespace sivo::media::music {
namespace {

constexpr std::array<std::string_view, 6> kCameraMoves = {
    "smooth stabilized dolly-in with visible foreground parallax",
    "smooth lateral tracking move with deliberate subject blocking",
    "controlled crane rise revealing a new layer of the scene",
    "steady circular arc with a readable beginning and end composition",
    "gimbal follow move through the environment with real translation",
    "locked-off wide frame with strong subject movement across the composition",
};

constexpr std::array<std::string_view, 8> kSceneCompositions = {
    "environment-led extreme wide establishing composition with small human figures",
    "intimate medium two-shot with active body language and visible hands",
    "low-angle moving tableau with strong foreground occlusion and deep background",
    "overhead geometric composition with subjects crossing distinct spatial layers",
    "profile tracking composition with practical foreground elements creating parallax",
    "high-contrast silhouette composition resolving into clearly lit faces",
    "macro detail of a meaningful object in use, hands anatomically clear",
    "balanced ensemble tableau with varied ages, faces, clothing and positions",
};

// By identity ordinal modulo 3: 0, 1, 2.
constexpr std::array<std::string_view, 3> kPerformerCompositions = {
    "balanced medium-wide performer tableau with a readable face and surrounding story environment",
    "recognisable waist-up performer composition with active body language and visible hands",
    "profile tracking performer composition with practical foreground parallax and an unobstructed face",
};

constexpr std::string_view kHeldComposition =
    "preserve the exact preceding composition, lens, shot scale and spatial relationships while the "
    "established "
    "action advances";
constexpr std::string_view kIdentityDirective =
    "The principal male performer is the exact recognizable person supplied through the separate identity "
    "reference. Place him naturally inside this newly created scene; do not reproduce the reference "
    "photograph, "
    "its room, framing, clothes, or background.";
constexpr std::string_view kCutNote =
    "Distinguish this authored shot from the preceding scene through its purposeful angle, scale and action "
    "beat "
    "rather than an accidental reset.";
constexpr std::string_view kTakeNote =
    "Do not invent coverage or change shot scale inside this continuation window; this is still the same "
    "uninterrupted take.";
constexpr std::string_view kBeatCut =
    "This is an intentional beat cut establishing the newly directed shot or location; begin immediately "
    "with "
    "purposeful motion and finish on a composition suitable for the next authored edit.";
constexpr std::string_view kContinueScene =
    "Continue seamlessly from the supplied final frame of the previous moving window. Treat that frame as "
    "the next "
    "instant of one uninterrupted camera take: preserve the exact architecture, inanimate object positions, "
    "lighting, location, lens, camera direction, velocity and environmental motion vectors. Advance the "
    "existing "
    "camera and environmental choreography without a reset, reframing, angle change, fade, dissolve or new "
    "establishing view. End while the same motion is still naturally continuing.";
constexpr std::string_view kContinuePeople =
    "Continue seamlessly from the supplied final frame of the previous moving window. Treat that frame as "
    "the next "
    "instant of one uninterrupted camera take: preserve the exact cast, wardrobe, object positions, "
    "lighting, "
    "location, lens, camera direction, velocity and subject motion vectors. Advance the existing "
    "choreography "
    "without a pose reset, reframing, angle change, fade, dissolve or new establishing view. End while the "
    "same "
    "motion is still naturally continuing.";
constexpr std::string_view kContinuingDirection =
    "Continue the same uninterrupted moving scene and advance its choreography from the exact prior state; "
    "keep the "
    "same camera path, cast, wardrobe, location and physical layout while the action visibly progresses: {}";
constexpr std::string_view kAuditoriumOpener =
    "One continuous wide establishing view inside the cold blue-grey auditorium before the cast enters: "
    "curved "
    "seating, one uninterrupted aisle and a single spotlight striking the empty stage, all visibly connected "
    "by the "
    "same floor, walls and ceiling; no people";
constexpr std::string_view kStyle =
    "Shot on 35mm film with an anamorphic cinema lens, professional cinematic color grade, deliberate "
    "rule-of-thirds "
    "composition, bright balanced cinematic key lighting, the subject clearly lit and fully visible, "
    "well-exposed, "
    "shallow depth of field, fine film grain, high dynamic range, crisp detail, no text, no watermark";

}  // namespace

const std::string_view kDefaultNegativePrompt =
    "underexposed, too dark, near-black, murky, crushed shadows, invisible subject, dim, shaky camera, "
    "random "
    "vibration, static photograph, face distortion, identity drift, warped hands, fused fingers, duplicate "
    "people, "
    "rubber motion, broken physics, blur, low resolution, subtitles, captions, logos, watermark, dissolve, "
    "crossfade, nudity, sexualised imagery, exposed breasts, exposed genitals, lingerie, bedroom bodies, "
    "montage, "
    "contact sheet, diptych, triptych, split screen, comic panels";

const std::string_view kVacantComposition =
    "environment-led composition with clear uninterrupted spatial depth, fully vacant architecture, visibly "
    "unoccupied furnishings and unobstructed pathways";

bool contains_lower(std::string_view text, std::string_view needle) {
  return text::ascii_lower(text).find(needle) != std::string::npos;
}

bool scene_shows_people(std::string_view text_in) {
  const std::string lower = text::ascii_lower(text_in);
  const auto has = [&lower](std::string_view w) { return lower.find(w) != std::string::npos; };
  for (std::string_view empty :
       {"empty seats", "empty theatre", "empty theater", "unoccupied", "no people", "no person"})
    if (has(empty)) return false;
  for (std::string_view word : {"person", "people", "performer", " performs", " sings", "crowd", "audience",
                                "face", "hand", "body", "bodies", "child", "family", "protester",
                                "congregation", "singer", "musician", "figure", "silhouette"})
    if (has(word)) return true;
  return false;
}

std::string choose_visual_direction(size_t index, std::string_view creative_direction,
                                    std::string_view cue_text, bool continues_previous) {
  if (index == 0 && contains_lower(creative_direction, "auditorium")) return std::string(kAuditoriumOpener);
  if (continues_previous) return fmt::format(fmt::runtime(kContinuingDirection), cue_text);
  return std::string(cue_text);
}

std::optional<std::string> camera_keyword_directive(std::string_view visual_direction) {
  const std::string lower = text::ascii_lower(visual_direction);
  if (lower.find("tracking shot") != std::string::npos)
    return "smooth stabilized tracking move through the environment with visible foreground parallax";
  if (lower.find("crane shot") != std::string::npos)
    return "controlled stabilized rise above the foreground revealing the next spatial layer";
  if (lower.find("aerial") != std::string::npos || lower.find("overhead") != std::string::npos)
    return "smooth elevated glide with readable ground parallax and a deliberate reveal";
  return std::nullopt;
}

std::string choose_camera_directive(size_t index, std::string_view visual_direction, bool continues_previous,
                                    std::string_view previous_camera) {
  if (continues_previous) return std::string(previous_camera);
  if (auto keyword = camera_keyword_directive(visual_direction)) return *keyword;
  return std::string(kCameraMoves[index % kCameraMoves.size()]);
}

std::string choose_composition_directive(size_t index, std::string_view visual_direction,
                                         bool continues_previous, bool identity_shot,
                                         size_t identity_ordinal) {
  if (identity_shot) return std::string(kPerformerCompositions[identity_ordinal % 3]);
  if (!scene_shows_people(visual_direction)) return std::string(kVacantComposition);
  if (continues_previous) return std::string(kHeldComposition);
  return std::string(kSceneCompositions[index % kSceneCompositions.size()]);
}

std::string compose_shot_prompt(std::string_view visual_direction, bool identity_shot, std::string_view lyric,
                                std::string_view composition, bool continues_previous,
                                std::string_view camera) {
  const std::string_view opening =
      continues_previous ? (scene_shows_people(visual_direction) ? kContinuePeople : kContinueScene)
                         : kBeatCut;
  return fmt::format(
      "{}. {} Lyric meaning at this exact moment: {}. Required shot grammar: {}. Preserve the authored "
      "location, "
      "cast and palette across coverage of the same scene. {} {} {}. Immediate purposeful subject and "
      "environmental "
      "motion; physically believable contact, stable geometry, cinematic depth and lighting, sharp fine "
      "detail. {}.",
      visual_direction, identity_shot ? kIdentityDirective : std::string_view(), lyric, composition,
      continues_previous ? kTakeNote : kCutNote, opening, camera, kStyle);
}

}  // namespace sivo::media::music
