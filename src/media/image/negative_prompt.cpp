#include "media/image/negative_prompt.h"

#include <vector>

#include "core/text.h"
#include "media/image/prompt_tests.h"

namespace sivo::media {
namespace {

constexpr std::string_view kQwenDefault =
    "low resolution, low quality, distorted limbs, malformed fingers, oversaturated image, waxy skin, overly smooth "
    "face, artificial ai look, messy composition, blurry text, warped lettering";
constexpr std::string_view kSinglePhone =
    "text, logo, watermark, duplicate, repeated, multiple phones, grid, collage, room interior, large window, window "
    "frame, chair, sofa, room, window, picture frame, plant, furniture, architecture, remote control, keypad, "
    "camera, cropped handset, blurry, distorted";
constexpr std::string_view kDefault =
    "blurry, soft focus, low detail, low quality, noisy, jpeg artifacts, pixelated, tiny thumbnail, smeared subject, "
    "abstract glowing blobs, bokeh balls, overexposed neon glow, muddy background, warped geometry, crooked lines, "
    "duplicate objects, floating objects, extreme close-up, cropped face, face filling frame, close-up hands, "
    "disembodied hands, hands filling frame, fingers in foreground, deformed hands, extra fingers, malformed ports, "
    "bent cables, arrows, speech bubbles, random letters, diagrams, symbols, garbled text, pseudo text, nonsense "
    "text, tiny letters, alphanumeric characters, printed words, printed labels, device label, serial number, "
    "product sticker, certification mark, watermark, logo, brand mark, signature";
constexpr std::string_view kProduct =
    "fake product body, bent ports, warped cables, toy-like finish, certification sticker text, printed label text, "
    "serial plate, unrequested decorative prop, jewelry box, perfume box, camera, camera lens, leather bag, handbag, "
    "notebook pages, pen, makeup, fashion flat-lay accessory, plant, potted plant, speaker, audio speaker, shelf, "
    "cabinet, room wall, office wall, desk, table legs, workstation, keyboard, computer keyboard, laptop keyboard, "
    "visible keyboard, qwerty keys, keycaps, flat keyboard-like panel, trackpad, mouse, computer mouse, tablet, open "
    "laptop, opened laptop, open notebook computer, clamshell open, raised laptop screen, upright phone, upright "
    "tablet, vertical slab, vertical screen, laptop display, keyboard deck, desktop monitor, computer monitor, "
    "all-in-one computer, iMac, television, screen on stand, monitor stand, pedestal stand, upright server tower, "
    "tower case, vertical computer tower, side view, oblique view, desk setup perspective, signature mark, tiny fake "
    "logo, emblem, badge, sticker, printed mark, duplicate phone, phone camera island repeated";
// The screen phrases; stylized prompts stop after "standing display" (outlines are their style).
constexpr std::string_view kScreenShort =
    "screen text, fake UI, interface mockup, icon sheet, pictogram, symbol panel, circuit-board wallpaper, abstract "
    "dashboard, brand logo, app logo, watermark, caption, signature, lower-third text, screen facing camera, visible "
    "screen content, operating system window, app window, dashboard screen, glowing screen, landscape wallpaper on "
    "display, open laptop screen, visible laptop display, monitor facing camera, upright screen device, standing "
    "display";
constexpr std::string_view kScreenTail =
    ", black outline, cel shading, comic outline, vector illustration, clip art, posterized edges";
constexpr std::string_view kRoom =
    "living room, sofa, couch, bed, kitchen, house interior, office room, desk setup, large window view, forest "
    "scenery, landscape scene, wall art, framed picture, generic room, people, animal, decorative furniture, random "
    "appliance, unrelated building, house, cabin, garage, car, vehicle, wheels, road, icon sheet, sticker sheet, "
    "repeated tiny icons, pattern of icons, abstract cube pile, floating cube cluster, random blocks, pile of boxes, "
    "printed device label, fake brand label, tiny front-panel text, pseudo-logo, glowing letter marks, serial "
    "sticker, decorative badge, physical cable, black cable, charging cable, power cord, wire, cord, plug";

std::optional<std::string> present(const std::optional<std::string>& t) {
  if (!t || text::trim(*t).empty()) return std::nullopt;
  return t;
}

std::string join_prompt_terms(std::string_view base, const std::vector<std::string>& fragments) {
  std::string out(text::trim(base));
  for (const std::string& f : fragments) {
    const std::string_view t = text::trim(f);
    if (t.empty()) continue;
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

}  // namespace

std::string build_image_negative_prompt(bool qwen, const std::optional<std::string>& user,
                                        const std::optional<std::string>& settings, std::string_view lower) {
  const std::optional<std::string> mine = present(user), stored = present(settings);
  if (qwen) {
    std::vector<std::string> fragments;
    if (is_portrait_prompt(lower))
      fragments.emplace_back("beauty filter, doll face, plastic skin, wax figure, airbrushed complexion, mannequin look");
    if (is_scenery_prompt(lower))
      fragments.emplace_back(
          "human face on objects, human eyes on buildings, anthropomorphic features, human skin texture on "
          "architecture or animals");
    if (is_product_prompt(lower)) fragments.emplace_back("toy-like finish, warped label plate, fake hardware body");
    return join_prompt_terms(mine ? *mine : std::string(kQwenDefault), fragments);
  }
  if (is_single_phone_prompt(lower))
    return join_prompt_terms(mine ? *mine : stored.value_or(""), {std::string(kSinglePhone)});

  auto any = [lower](std::initializer_list<std::string_view> terms) { return prompt_contains_any_term(lower, terms); };
  std::vector<std::string> f = {"warped geometry", "crooked edges",  "duplicate objects", "black spots",
                                "ink blotches",    "burn marks",     "dead pixels",       "random dark blobs",
                                "plastic cgi look", "messy reflections", "bad proportions"};
  const bool product = is_product_prompt(lower);
  if (product) f.emplace_back(kProduct);
  if (any({"a man", "one man", "a woman", "one woman", "one person"}))
    f.emplace_back(
        "two people, two men, two women, couple, group, crowd, friend, companion, walking together, second person, "
        "background person, pedestrian, extra body, duplicate person");
  if (product || any({"pitch", "presentation", "launch", "hero image", "key visual", "sivo", "sivora"}))
    f.push_back(std::string(kScreenShort) + (is_stylized_prompt(lower) ? "" : std::string(kScreenTail)));
  if (wants_text_in_image(lower)) f.emplace_back("garbled text, broken letters, nonsense glyphs, unreadable typography");
  if (is_technical_layout_prompt(lower)) f.emplace_back("messy layout, overlapping elements, broken alignment");
  if (is_phone_home_server_prompt(lower)) f.emplace_back(kRoom);
  if (is_anime_prompt(lower) && !any({"manga", "black and white", "monochrome", "line art"}))
    f.emplace_back(
        "monochrome, black and white, grayscale, manga page, line art only, unfinished sketch, rough pencil drawing, "
        "storyboard panel, empty white background, uncolored drawing");
  if (!is_portrait_prompt(lower) && any({"person", "people", "human", "man", "woman"}))
    f.emplace_back(
        "passport photo, profile picture, studio headshot, tight face crop, only face visible, cropped body, missing "
        "legs, bust portrait, person pushed to edge, person cut off by frame edge");
  if (mentions_person(lower))
    f.emplace_back(
        "bad anatomy, deformed hands, extra fingers, fused fingers, missing fingers, twisted wrist, broken arms, "
        "malformed face, waxy skin, plastic skin, doll face, crossed eyes, duplicate person, duplicate limbs, cropped "
        "feet, cropped head, second person, background pedestrian, oversaturated green, neon grass, yellow color "
        "cast, harsh sun flare, blown highlights, HDR, overprocessed skin");
  if (is_outdoor_person_prompt(lower) && !is_seated_pose_prompt(lower))
    f.emplace_back(
        "sitting pose, crouching pose, kneeling pose, squatting pose, awkward squat, hands covering face, hands "
        "merged with legs, sun, sunburst, lens flare, direct sunlight, harsh backlight, golden hour, warm yellow "
        "lighting, backlit silhouette, blown sky, foreground window frame, picture frame, black bars, vertical "
        "border, side border, dark border, looking through a window");
  if (!any({"robot", "cyborg", "droid", "humanoid robot", "robot mascot"}))
    f.emplace_back(
        "humanoid robot, robot person, robot figure, robotic creature, cable creature, mechanical insect, cyborg "
        "body, robot limbs, mascot character, sci-fi android figure, alien machinery, tangled cable monster");
  return join_prompt_terms(mine ? *mine : stored ? *stored : std::string(kDefault), f);
}

}  // namespace sivo::media
