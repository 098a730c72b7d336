#include "media/image/prompt_rules.h"

#include <string_view>
#include <vector>

#include "core/text.h"
#include "media/image/finishing_passes.h"
#include "media/image/prompt_tests.h"

namespace sivo::media {
namespace {

std::string join(const std::vector<std::string_view>& parts, std::string_view glue) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += glue;
    out += p;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The comma pieces kept when a blank display is drawn by Qwen Image: trimmed, non-empty, and not a
// "no ..." exclusion (that model draws what a negation names).
std::string positive_clauses_only(std::string_view text) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty() && !text::ascii_lower(piece).starts_with("no ")) kept.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return join(kept, ", ");
}

constexpr std::string_view kOutdoorPersonClause =
    "realistic documentary environmental photograph, medium-wide 35mm camera view, unobstructed open park "
    "scene with no foreground frame or window, person framed naturally in the park, full body visible from "
    "head to shoes when possible, centered subject with clear margins from every image edge, believable adult "
    "proportions, relaxed natural posture, hands naturally in pockets or relaxed at sides, balanced muted "
    "green color, cloudy open-shade daylight, cool neutral real-camera color grading, not HDR, not "
    "overprocessed";

}  // namespace

std::string build_device_kit_scene_prompt(std::string_view prompt) {
  std::string out = join(
      {"premium 3D product render of a local AI device kit on a plain teal studio background",
       "four clearly separated hero object groups with generous empty space between them",
       "object one is a small rounded phone slab lying flat", "object two is a thin closed silver portable slab lying flat",
       "object three is a compact square edge-compute box", "object four is a pair of small flat rack server bricks",
       "each object is isolated and easy to read", "overhead catalogue photography with slight isometric depth",
       "soft teal glowing connection lines between the objects",
       "matte aluminum, graphite black, clean white and subtle warm gold accents",
       "crisp contact shadows, blank unbranded surfaces, clean launch-deck negative space"},
      ", ");
  if (prompt_contains_any_term(text::ascii_lower(prompt), {"gold", "yellow", "launch"}))
    out += ", subtle gold accent light";
  return out;
}

std::string apply_product_shot_prompt_rules(std::string_view prompt, std::string_view engine, bool reference) {
  const std::string lower = text::ascii_lower(prompt);
  auto any = [&lower](std::initializer_list<std::string_view> terms) {
    return prompt_contains_any_term(lower, terms);
  };
  const bool pitch = is_pitch_visual_prompt(lower), kit = is_device_kit_prompt(lower),
             home = is_phone_home_server_prompt(lower), single = is_single_phone_prompt(lower),
             stylized = is_stylized_prompt(lower), cartoon = is_cartoon_prompt(lower);
  const std::initializer_list<std::string_view> blank_words = {
      "blank black", "blank screen", "blank display", "plain black screen", "straight-on", "straight on", "no props"};

  std::string base;
  bool blank_display = false;
  if (single && !stylized && !any(blank_words)) {
    base =
        "commercial studio product photograph of exactly one complete modern smartphone, upright vertical "
        "portrait orientation, front view, thin black rounded bezel, large edge-to-edge black glass display, "
        "centered alone on a plain light gray background, ";
    if (any({"gold", "amber", "orange", "warm glow"}))
      base += "one subtle warm amber glow on the otherwise blank display";
    else if (any({"purple", "violet", "magenta"}))
      base += "one subtle violet glow on the otherwise blank display";
    else
      base += "one subtle cyan glow on the otherwise blank display";
  } else {
    blank_display = single && any(blank_words);
    if (cartoon && home) {
      base = join(
          {"single premium 3D cartoon product scene on a plain teal gradient background", "exactly two simple hero objects only",
           "one friendly modern smartphone object at the left with rounded corners, black bezel and a clear vertical "
           "phone silhouette",
           "one tiny rounded edge local server appliance object at the right with vent slots, small status light "
           "and compact box shape",
           "one subtle teal glowing line connects the two objects", "charming local AI teamwork concept",
           "crisp controlled outlines", "clean polished startup presentation art",
           "no icon sheet, no repeated tiny icons, no stickers, no pattern background, no environment, no room, no "
           "building, no vehicle, no furniture, no landscape, no abstract cube pile, no text"},
          ", ");
      if (any({"gold", "yellow", "launch", "premium"})) base += ", subtle warm gold accent light";
    } else if (kit) {
      base = build_device_kit_scene_prompt(prompt);
    } else {
      base = std::string(text::trim(prompt));
    }
  }
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"softbox lighting",
                                                                        "soft studio illumination from outside the frame"},
                          {"Softbox lighting", "Soft studio illumination from outside the frame"},
                          {"soft-box lighting", "soft studio illumination from outside the frame"},
                          {"Soft-box lighting", "Soft studio illumination from outside the frame"},
                          {"vertical portrait orientation", "vertical long-edge-up orientation"},
                          {"Vertical portrait orientation", "Vertical long-edge-up orientation"},
                          {"portrait orientation", "vertical long-edge-up orientation"},
                          {"Portrait orientation", "Vertical long-edge-up orientation"}})
    replace_all(base, from, to);
  if (text::ascii_lower(engine) == "qwen_image" && blank_display) base = positive_clauses_only(base);

  std::vector<std::string> clauses;
  auto add = [&clauses](std::string_view c) { clauses.emplace_back(c); };
  if (blank_display)
    add("the powered-off display consists solely of one uniform featureless opaque black glass rectangle with "
        "zero emitted light and an entirely empty screen surface");
  if (pitch && !single) {
    add("single strong focal subject, premium launch-deck key visual, clean negative space for slide use, confident "
        "composition, professional startup pitch aesthetic");
    add("deep teal, emerald, white and subtle gold accents, coherent product-story lighting, polished but believable "
        "abstract premium scene");
  }
  if (kit) {
    add("simple readable hardware kit packshot, four clean low-profile device groups only, physically plausible slab "
        "and box silhouettes, cohesive startup product family");
    add("all requested devices visible as separate hero objects: phone slab, closed portable slab, edge-compute box, "
        "and two small rack bricks");
  }
  if (pitch && !single && !kit &&
      any({"app", "ai", "device", "phone", "laptop", "desktop", "server", "cluster", "local", "hardware"}))
    add("real product ecosystem photograph with the requested devices physically present, believable scale, clean "
        "desk or studio surface, no readable screen content, no invented logos, no symbolic cube replacement");
  if (single && stylized)
    add("exactly one complete unmistakable modern smartphone as the only subject, centered with comfortable margins, "
        "clear rounded bezel and screen geometry, plain background");
  if (is_product_prompt(lower) && !kit && !single) {
    add("commercial product photography realism, hero studio lighting, physically plausible materials, straight "
        "lines, uncluttered surface, crisp edges, controlled reflections");
    add("accurate industrial design, believable proportions, premium finish, grounded shadow contact, edge-to-edge "
        "clarity, subject fills the frame, no concept-art stylization");
  }
  if (is_technical_layout_prompt(lower))
    add("clean layout, precise spacing, accurate alignment, presentation-ready composition, neat blocks and labels");
  if (wants_text_in_image(lower))
    add("minimal short readable text only, large legible lettering, clean typography, avoid decorative nonsense "
        "glyphs");
  if (is_action_prompt(lower))
    add("freeze the key action clearly, strong body mechanics, readable pose silhouette, realistic motion energy, no "
        "smeared limbs or duplicated anatomy");
  if (stylized)
    add("intentional stylized art direction, clean readable silhouettes, coherent shapes, crisp subject separation, "
        "polished professional finish, avoid accidental photorealism when the prompt asks for cartoon or "
        "illustration");
  if (is_anime_prompt(lower))
    add("full-color polished anime key art, cel-shaded color rendering, crisp expressive face design, stable character "
        "proportions, readable hands, clean linework, coherent desk and room props, finished illustration quality, "
        "not a monochrome sketch");
  if (cartoon)
    add("premium cartoon illustration with simplified appealing forms, clean controlled outlines, consistent lighting, "
        "coherent props, no fake text, no photorealistic stock-photo look");
  if (cartoon && home)
    add("single premium 3D cartoon product scene on a plain teal gradient, exactly two large hero objects only: one "
        "friendly smartphone with a clear phone silhouette and one tiny rounded edge local server appliance with "
        "vents and a status light, connected by one subtle teal glowing line, no icon sheet, no repeated tiny icons, "
        "no abstract cube pile, no room, no building, no vehicle, no furniture, no landscape background");
  if (home && !cartoon)
    add("clear product-style composition with one phone and one small home server appliance connected by subtle teal "
        "light, simple clean surface, no extra furniture, no fake text, no logos");
  const bool outdoor = is_outdoor_person_prompt(lower);
  if (outdoor) {
    add(kOutdoorPersonClause);
    if (any({"a man", "one man", "a woman", "one woman", "one person"}))
      add("the entire frame contains exactly one human being, single visible person only, empty park otherwise, no "
          "background pedestrian, no second subject competing with the main person");
    if (!is_seated_pose_prompt(lower))
      add("standing or walking naturally on a tree-lined path, feet visible, readable limb proportions, candid "
          "unposed moment, whole body inside the frame");
  }
  const bool portrait = is_portrait_prompt(lower);
  if (portrait && !single)
    add("documentary-grade portrait realism, natural facial asymmetry, subtle skin texture, realistic eyes, stray "
        "hairs, soft lens depth, no beauty-filter look");
  if (!portrait && is_photoreal_prompt(lower) && !kit && !single)
    add("photographic realism, believable materials, natural atmosphere, lifelike detail, no toy-like finish");
  if (reference)
    add("preserve the main subject silhouette, key proportions, and overall composition from the reference image");
  if (engine == "flux") add("high structural accuracy, polished design, clean composition");
  return append_prompt_clauses(base, clauses);
}

}  // namespace sivo::media
