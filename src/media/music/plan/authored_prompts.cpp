#include "media/music/plan/authored_prompts.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "core/text.h"
#include "media/music/plan/director.h"
#include "media/music/plan/shot_direction.h"

namespace sivo::media::music {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kGenericPrefixes = {
    "A wide environmental consequence shot visualising this lyric",
    "A tactile cinematic macro insert visualising this lyric",
    "An ensemble or environment reaction tableau visualising the completed transformation",
};

// Lyric keyword groups A to D; E is the group of every other lyric.
constexpr std::array<std::array<std::string_view, 4>, 4> kLyricKeywords = {{
    {"cry", "weep", "sleep", ""},
    {"cleanse", "brutality", "", ""},
    {"reality", "mentality", "", ""},
    {"come together", "symphonic", "everyone is playing", "everyone is light"},
}};

constexpr std::array<std::array<std::string_view, 4>, 5> kMetaphorScenes = {{
    {"One continuous cinematic wide photograph of an unmade bed beside a rain-streaked window before dawn; "
     "the pillow "
     "bears one fresh hollow, a thin curtain lifts in the incoming air, and distant amber city lights "
     "reflect through "
     "moving droplets",
     "One continuous cinematic macro photograph of several rain droplets joining into one clear stream down "
     "a cold "
     "window, with a softly blurred blue-black bedroom and one warm bedside lamp deep behind the glass",
     "One continuous moonlit photograph of a dark ocean swell folding onto an empty shore, white foam "
     "pulling back "
     "across black sand beneath a clearing strip of dawn sky",
     "One continuous cinematic photograph down an empty theatre aisle after the audience has gone, one amber "
     "work "
     "light glowing above scattered rain-wet footprints that fade toward the stage"},
    {"One continuous cinematic close photograph of clean rainwater washing a layer of charcoal soot from "
     "pale stone "
     "steps, exposing a warm ivory path through the centre while dark runoff streams toward the foreground",
     "One continuous macro photograph of a single cracked matte-black clay shell on wet ground, its broken "
     "edge "
     "revealing a naturally warm gold interior lit by dawn",
     "One continuous aerial photograph of a clear river cutting through a dark fire-scarred valley toward "
     "sunlit "
     "green land, with mist lifting in layered depth",
     "One continuous wide photograph of a storm front withdrawing across an open meadow as a broad shaft of "
     "warm "
     "morning light travels over rain-bright grass"},
    {"One continuous symmetrical photograph from an empty theatre aisle as heavy red curtains stand open to "
     "reveal a "
     "real amber sunrise and windswept grass beyond the bare stage",
     "One continuous cinematic photograph of dozens of blank paper masks floating face-down along a shallow "
     "rain-fed stream beneath real trees and open dawn light",
     "One continuous low street photograph of dark unlit advertising screens reflected in rainwater while "
     "the actual "
     "sunrise brightens the sky between the buildings",
     "One continuous macro photograph of a dark glass lens lying on wet stone while a band of clear gold "
     "sunlight "
     "passes through it and projects a sharp circle beyond"},
    {"One continuous medium-wide photograph of a diverse circle of adult neighbours playing acoustic strings "
     "and hand "
     "percussion together in a green park, with natural smiles, complete instruments and shared eye contact",
     "One continuous low cinematic photograph through the foreground strings of an acoustic guitar toward "
     "several "
     "distinct adult musicians exchanging the rhythm beneath sunlit trees, every hand and instrument "
     "physically "
     "coherent",
     "One continuous elevated photograph of adults and children carrying separate coloured lanterns inward "
     "along "
     "park paths toward one shared circular orchestra, their warm pools of light beginning to overlap",
     "One continuous close cinematic photograph of several different adult hands placing complete instrument "
     "cases "
     "beside one another on grass while seated musicians tune and greet each other in the softly focused "
     "background"},
    {"One continuous wide photograph of a rusted steel gate standing open in a high concrete wall at dawn, "
     "wind "
     "driving rain through the opening toward a warm landscape beyond",
     "One continuous low photograph of a broad sheet of dark river ice split by one clean channel of moving "
     "water "
     "that reflects the first amber sunlight",
     "One continuous cinematic photograph inside an abandoned concrete tunnel where loose black feathers "
     "race along "
     "the floor toward a large sunlit exit",
     "One continuous aerial photograph of a rigid grid of empty concrete paths being overtaken by one "
     "winding band "
     "of vivid rain-fed grass under clearing storm clouds"},
}};

constexpr std::array<std::string_view, 9> kBeatPrefixes = {
    "A later action beat from a new camera angle in the same location, preserving the same subjects and "
    "visual "
    "world: ",
    "A motivated close coverage shot from the same scene, preserving its subject, location, palette and "
    "physical "
    "action: ",
    "The resolving action beat of the same scene, preserving continuity while clearly advancing what just "
    "happened: ",
    "Show the immediate consequence of this action from a clearly different wide or reverse camera position "
    "in the "
    "same location. Preserve subjects, palette and physical continuity, but do not repeat the original "
    "framing: ",
    "Create a motivated extreme-close tactile insert of one physical detail caused by this action\u2014such "
    "as "
    "tightening fingers, moving fabric, a vibrating object, a footprint, breath or changing light. Keep the "
    "same "
    "location and palette, but do not repeat the full subjects or original medium/wide composition: ",
    "Show the environment's visible reaction or resolution after this action from a new spatial layer. "
    "Preserve "
    "location and palette while changing subject scale, composition and action state; do not restage the "
    "original "
    "frame: ",
    "Show the immediate wide environmental consequence rather than repeating the initiating action: ",
    "Use a radically different tactile macro insert of the material, light, particles or meaningful object "
    "changed "
    "by this event; omit the original actor and do not repeat the initiating action: ",
    "Show an ensemble or environment reacting to the completed transformation from a new camera height; do "
    "not "
    "repeat the initiating action or prior framing: ",
};

constexpr std::array<std::string_view, 3> kRepeatTexts = {
    "A wide environmental consequence shot visualising this lyric without repeating its initiating action: "
    "{}. Show "
    "the changed setting or crowd from a new height with strong depth and purposeful motion.",
    "A tactile cinematic macro insert visualising this lyric through one meaningful material, object, light "
    "pattern "
    "or particle transformation: {}. Omit people and the original action; make the changed detail "
    "immediately "
    "readable.",
    "An ensemble or environment reaction tableau visualising the completed transformation in this lyric: {}. "
    "Use a "
    "new camera height and do not repeat the initiating action or prior framing.",
};

constexpr std::string_view kIdentityClause =
    "Exactly one recognisable supplied performer is naturally integrated into the new scene; the consented "
    "identity "
    "profile owns the face, and the scene driver owns pose, wardrobe, lighting and background. Never "
    "duplicate the "
    "face or reproduce a source-photo background.";
constexpr std::string_view kPeopleContinuity =
    "The supplied image is the exact final instant of the preceding moving window. Continue the same "
    "uninterrupted "
    "take with identical people, wardrobe, objects, geometry, lighting, lens, camera direction and motion "
    "vectors. "
    "Advance the existing action and camera velocity without a pose reset, new angle, reframe, fade, "
    "dissolve or "
    "establishing view.";
constexpr std::string_view kSceneContinuity =
    "The supplied image is the exact final instant of the preceding moving window. Continue the same "
    "uninterrupted "
    "environmental take with identical architecture, inanimate objects, geometry, lighting, lens, camera "
    "direction "
    "and motion vectors. Advance the existing environmental action and camera velocity without a reset, new "
    "angle, "
    "reframe, fade, dissolve or establishing view.";

std::optional<std::string> text_member(const json& shot, const char* key) {
  if (auto it = shot.find(key); it != shot.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

size_t lyric_group(std::string_view lyric) {
  const std::string lower = text::ascii_lower(lyric);
  for (size_t g = 0; g < kLyricKeywords.size(); ++g)
    for (std::string_view word : kLyricKeywords[g])
      if (!word.empty() && lower.find(word) != std::string::npos) return g;
  return kLyricKeywords.size();
}

}  // namespace

void author_shot_prompts(json& shots) {
  if (!shots.is_array()) return;
  std::map<std::string, size_t> seen;
  for (size_t position = 0; position < shots.size(); ++position) {
    json& shot = shots[position];
    if (!shot.is_object()) continue;
    const std::string transition =
        text::ascii_lower(text::trim(text_member(shot, "transition").value_or("")));
    const bool continuing = transition == "continuous" || transition == "continuity_bridge" ||
                            transition == "match_cut" || transition == "match cut";
    std::string direction =
        normalize_shot_text(text_member(shot, "visual_direction").value_or("cinematic lyric-directed scene"));
    const std::string lyric = text_member(shot, "lyric").value_or("instrumental");
    const bool generic = std::any_of(kGenericPrefixes.begin(), kGenericPrefixes.end(),
                                     [&](std::string_view p) { return direction.starts_with(p); });
    if (generic && !continuing) {
      shot["identity_required"] = false;
      direction = std::string(kMetaphorScenes[lyric_group(lyric)][position % 4]);
    }
    std::string base = direction;
    for (std::string_view prefix : kBeatPrefixes)
      if (direction.starts_with(prefix)) {
        base = direction.substr(prefix.size());
        break;
      }
    const size_t repeats = seen[base]++;
    if (repeats != 0 && !continuing) shot["identity_required"] = false;
    std::string final_direction = direction;
    if (!continuing)
      final_direction =
          repeats % 4 == 0 ? base : fmt::format(fmt::runtime(kRepeatTexts[repeats % 4 - 1]), lyric);
    std::string camera;
    if (auto motion = text_member(shot, "motion_direction"))
      camera = *motion;
    else if (auto keyword = camera_keyword_directive(final_direction))
      camera = *keyword;
    else
      camera = text_member(shot, "camera_directive").value_or("smooth stabilized camera translation");
    shot["camera_directive"] = camera;
    const bool identity = shot.value("identity_required", json()) == json(true);
    const bool people = scene_shows_people(final_direction);
    std::string composition =
        text_member(shot, "composition_directive").value_or("cinematic composition with clear depth");
    if (!identity) {
      const std::string lower = text::ascii_lower(composition);
      const bool portrait = lower.find("performer") != std::string::npos ||
                            lower.find("unobstructed face") != std::string::npos ||
                            lower.find("portrait") != std::string::npos;
      if (people && portrait)
        composition =
            "story-led ensemble composition showing only the people explicitly directed by the visual "
            "action, without "
            "a principal performer portrait";
      else if (!people)
        composition = std::string(kVacantComposition);
    }
    shot["composition_directive"] = composition;
    shot["visual_direction"] = final_direction;
    const std::string lyric_clause =
        identity || people ? fmt::format("Exact lyric context: {}", lyric)
                           : std::string(
                                 "Express the lyric's meaning metaphorically through only the explicitly "
                                 "directed architecture, environment and inanimate objects");
    const std::string_view continuity =
        !continuing ? std::string_view("Begin this authored shot immediately with purposeful motion.")
        : people    ? kPeopleContinuity
                    : kSceneContinuity;
    shot["prompt"] = fmt::format(
        "{}. {}. {} Composition: {}. {} Camera execution for the moving clip: {}. Immediate purposeful "
        "subject and "
        "environmental motion, stable geometry, professional cinematic lighting and depth, sharp detail, no "
        "visible "
        "text, no watermark, no duplicate subjects, no shaking.",
        final_direction, lyric_clause,
        identity ? kIdentityClause : std::string_view("This is environmental story coverage."), composition,
        continuity, camera);
  }
}

boost::asio::awaitable<PhaseResult> write_authored_shot_prompts(RunContext& ctx) {
  const nlohmann::json::json_pointer at("/plan/shots");
  if (ctx.record.is_object() && ctx.record.contains(at)) author_shot_prompts(ctx.record[at]);
  co_await ctx.save();
  co_return PhaseResult::Continue;
}

}  // namespace sivo::media::music
