#include "media/video/video_settings.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/text.h"
#include "lanes/media_model_packs.h"
#include "media/image/image_job.h"
#include "media/image/image_plan.h"
#include "media/image/prompt_tests.h"
#include "media/video/shot_directives.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json* member(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The value kinds: a text (trimmed, empty counts as absent), a non-negative integer, any number
// and a boolean; a value of another kind is absent.
std::optional<std::string> text_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(text::trim(v->get<std::string>()));
  return t.empty() ? std::nullopt : std::optional(std::move(t));
}
std::optional<uint64_t> integer_of(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}
std::optional<double> number_of(const json* v) {
  return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
}
std::optional<bool> boolean_of(const json* v) {
  return v && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
}
// The first of two request keys that is present decides.
const json* first_present(const json& doc, const char* a, const char* b) {
  const json* v = member(doc, a);
  return v ? v : member(doc, b);
}

uint32_t to_u32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

bool portrait_subject_prompt(std::string_view lower) {
  return is_portrait_prompt(lower) ||
         prompt_contains_any_term(lower, {"portrait", "headshot", "selfie", "close up", "closeup", "fashion",
                                          "beauty", "woman", "man", "girl", "boy", "face"});
}
bool locomotion_prompt(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"walk", "walking", "stroll", "strolling", "stride", "striding", "run", "running", "runner",
              "sprint", "sprinting", "jog", "jogging", "chase", "follow shot", "street walk"});
}
bool action_prompt(std::string_view lower) {
  return is_action_prompt(lower) ||
         prompt_contains_any_term(lower, {"sword fight", "martial arts", "combat", "gunfight", "pursuit",
                                          "choreography", "stunt", "explosion", "impact", "fast motion"});
}
bool multi_subject_prompt(std::string_view lower) {
  if (prompt_contains_any_term(
          lower, {"two people", "two women", "two men", "two characters", "multiple people", "group", "team",
                  "crowd", "duo", "couple", "friends", "band", "audience"}))
    return true;
  return (lower.find("two ") != std::string_view::npos || lower.find("three ") != std::string_view::npos) &&
         prompt_contains_any_term(lower, {"person", "people", "woman", "women", "man", "men", "character",
                                          "characters", "fighter", "fighters", "hero", "heroes"});
}

bool names_scene_change(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"wide", "wider", "full body", "full-body", "exterior", "outside", "street level", "follow shot",
              "walk", "walking", "run", "running", "sprint", "tracking shot", "full figure", "two shot",
              "duel", "establishing shot"});
}
bool names_subject(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"identity", "same person", "same woman", "same man", "same character", "same subject",
              "same couple", "same duo", "same group", "face", "facial", "close up", "closeup", "human",
              "animal", "pet", "car", "dragon"});
}
bool names_director_frame_subject(std::string_view lower) {
  return prompt_contains_any_term(
      lower, {"dragon", "creature", "monster", "animal", "wildlife", "fantasy", "cinematic", "architecture",
              "interior", "vehicle", "car", "motorcycle", "food"});
}

bool is_wan_preset_size(uint32_t w, uint32_t h) {
  constexpr std::pair<uint32_t, uint32_t> kSizes[] = {
      {832, 480}, {960, 544}, {1024, 576}, {1152, 648}, {1280, 720}};
  return std::find(std::begin(kSizes), std::end(kSizes), std::pair{w, h}) != std::end(kSizes);
}

// A side on LTX's 32-pixel grid: the nearest multiple (halves up), within 256..1280.
uint32_t ltx_side(uint32_t side) {
  const uint32_t snapped = (side + 16) / 32 * 32;
  return std::clamp<uint32_t>(std::max<uint32_t>(snapped, 256), 256, 1280);
}

}  // namespace

VideoSettingsSources video_settings_sources(server::AppState& state, std::optional<int64_t> account) {
  // The image plan reads the same three.
  ImagePlanSources image = image_plan_sources(state, account);
  return VideoSettingsSources{std::move(image.settings), image.legacy_gpu, std::move(image.install)};
}

bool ltx_video_files_installed(const fs::path& install) {
  lanes::MediaModelFiles files(install, {});
  return files.file_present("diffusion_models", "ltx-2.3-22b-distilled_fp8.safetensors") &&
         files.file_present("text_encoders", "gemma_3_12B_it_fp8_e4m3fn.safetensors") &&
         files.file_present("text_encoders", "ltx-2.3_text_projection_bf16.safetensors") &&
         files.file_present("vae", "LTX23_video_vae_bf16.safetensors");
}

std::string default_video_model_type(const fs::path& install, bool image_input) {
  lanes::MediaModelFiles files(install, {});
  if (files.wan_14b_files_present(image_input)) return "wan";
  if (files.wan_lite_files_present(image_input) || (image_input && !ltx_video_files_installed(install)))
    return "wan5b";
  return "ltx";
}

uint32_t video_frame_cap_by_tier(std::string_view preset) {
  if (preset == "fast") return 49;
  if (preset == "draft") return 65;
  return 81;
}

uint32_t snap_ltx_frame_count(uint32_t count, uint32_t maximum) {
  const uint32_t snapped = count < 10 ? 9 : count / 8 * 8 + 1;
  return std::clamp<uint32_t>(snapped, 9, std::max<uint32_t>(maximum, 9));
}

std::pair<uint32_t, uint32_t> fit_video_size_to_long_side(uint32_t width, uint32_t height, uint32_t length) {
  if (width == 0 || height == 0 || std::max(width, height) <= length) return {width, height};
  const double scale = static_cast<double>(length) / std::max(width, height);
  auto side = [scale](uint32_t s, uint32_t lo, uint32_t hi) {
    auto v = static_cast<uint32_t>(std::lround(s * scale));
    if (v % 2 == 1) v -= 1;
    return std::clamp<uint32_t>(std::max<uint32_t>(v, 2), lo, hi);
  };
  return {side(width, 384, 1280), side(height, 224, 1280)};
}

namespace {

struct SubjectContinuity {
  bool scene_change = false;   // the clip after a previous one opens a new scene
  bool keep_identity = false;  // the subject of the clip or picture it starts from is kept
};

// Whether a clip that starts from a previous clip opens a new scene (its sequence mode, else its
// words), and whether a clip that starts from a clip or a picture keeps its subject.
SubjectContinuity subject_continuity(const json& request, const std::string& lower, bool previous_clip,
                                     bool image_input) {
  std::string sequence_mode;
  for (const char* key : {"sequence_mode", "continuity_mode", "shot_transition"})
    if (const json* v = member(request, key)) {
      if (v->is_string()) sequence_mode = text::ascii_lower(text::trim(v->get<std::string>()));
      break;
    }
  SubjectContinuity out;
  if (previous_clip) {
    out.keep_identity = true;
    std::string said = lower;
    for (const auto& part : {resolve_camera_directive(request), resolve_scene_directive(request)})
      if (part && !part->empty()) said += " " + text::ascii_lower(*part);
    out.scene_change = sequence_mode == "scene_change" || sequence_mode == "next_scene" ||
                       sequence_mode == "music_video" || names_scene_change(text::trim(said));
  } else if (image_input) {
    out.keep_identity = is_product_prompt(lower) || is_portrait_prompt(lower) || is_photoreal_prompt(lower) ||
                        multi_subject_prompt(lower) || names_subject(lower);
  }
  return out;
}

// The asked frame rate (8 up to 30 for LTX, 24 otherwise), else the engine's own; a fast clip from
// a picture on a Volta card runs slower when it is long.
uint32_t video_frame_rate(const json& request, bool ltx, bool volta_fast, uint64_t clip_sec) {
  const json* asked_rate = member(request, "frame_rate");
  std::optional<int64_t> rate;
  if (asked_rate && asked_rate->is_number_integer())
    rate = asked_rate->get<int64_t>();
  else if (asked_rate && asked_rate->is_number())
    rate = std::llround(asked_rate->get<double>());
  if (rate) return static_cast<uint32_t>(std::clamp<int64_t>(*rate, 8, ltx ? 30 : 24));
  if (volta_fast && clip_sec > 4) return 12;
  if (volta_fast && clip_sec == 4) return 14;
  return ltx ? 24 : 16;
}

// The clip's frame count: an LTX clip's snapped to the counts LTX takes (at most the asked or set
// maximum, 9 to 241); any other clip's the clip length at its frame rate, one frame more, within
// the preset tier's cap (raised by a larger setting or ask, at most 240) and at least 17.
uint32_t video_frame_count(const json& request, const json& s, bool ltx, const std::string& preset,
                           uint64_t clip_sec, uint32_t frame_rate) {
  const std::optional<uint64_t> asked_frames = integer_of(member(request, "frames"));
  const std::optional<uint64_t> max_setting = integer_of(member(s, "comfyui_video_max_frames"));
  if (ltx) {
    const auto maximum =
        static_cast<uint32_t>(std::clamp<uint64_t>(asked_frames.value_or(max_setting.value_or(241)), 9, 241));
    return snap_ltx_frame_count(to_u32(asked_frames.value_or(clip_sec * frame_rate)), maximum);
  }
  uint64_t cap = video_frame_cap_by_tier(preset);
  if (max_setting && *max_setting > cap) cap = *max_setting;
  if (asked_frames && *asked_frames > cap) cap = *asked_frames;
  cap = std::min<uint64_t>(cap, 240);
  const uint64_t frames = asked_frames.value_or(
      std::clamp<uint64_t>(clip_sec * frame_rate + 1, 17, std::max<uint64_t>(cap, 17)));
  return to_u32(std::clamp<uint64_t>(frames, 17, std::max<uint64_t>(cap, 17)));
}

}  // namespace

ComfyVideoSettings resolve_comfyui_video_settings(const VideoSettingsSources& sources, const json& request) {
  const json& s = sources.settings;
  const std::optional<std::string> own_preset = text_of(member(request, "preset"));
  // The members a request's own preset replaces with the preset's defaults.
  auto preset_member = [&](const char* key) { return own_preset ? nullptr : member(s, key); };

  ComfyVideoSettings out;
  const std::string preset =
      own_preset.value_or(text_of(member(s, "comfyui_video_preset")).value_or("quality"));
  const bool fast = preset == "fast", draft = preset == "draft";
  const std::string lower = text::ascii_lower(text_of(member(request, "prompt")).value_or(""));

  const std::optional<std::string> previous_clip = requested_previous_clip(request);
  const bool image_input = previous_clip || first_request_reference_image(request);
  if (const json* asked = member(request, "model_type");
      asked && asked->is_string() && !asked->get<std::string>().empty())
    out.model_type_asked = asked->get<std::string>();
  else
    out.model_type_asked = text_of(member(s, "comfyui_video_model_type")).value_or("auto");
  out.model_type = out.model_type_asked == "auto" ? default_video_model_type(sources.install, image_input)
                                                  : out.model_type_asked;
  const bool wan = out.model_type == "wan", ltx = out.model_type == "ltx";
  const SubjectContinuity continuity = subject_continuity(request, lower, previous_clip.has_value(), image_input);
  const bool scene_change = continuity.scene_change;
  out.keep_subject_identity = continuity.keep_identity;
  const bool keep = out.keep_subject_identity;
  out.volta_image_to_video = wan && image_input && sources.volta_gpu;
  const bool volta = out.volta_image_to_video;

  // Frame rate and clip length.
  const uint64_t clip_sec = integer_of(member(request, "clip_sec"))
                                .value_or(integer_of(preset_member("comfyui_video_clip_sec"))
                                              .value_or(fast    ? 3
                                                        : draft ? 4
                                                                : 5));
  out.frame_rate = video_frame_rate(request, ltx, volta && fast, clip_sec);

  // Size.
  const std::optional<std::string> resolution_setting = text_of(member(s, "comfyui_video_resolution"));
  const auto parsed = resolution_setting ? parse_image_resolution(*resolution_setting) : std::nullopt;
  auto [width, height] = parsed.value_or(std::pair<uint32_t, uint32_t>{832, 480});
  const bool explicit_size =
      member(request, "width") || member(request, "height") || member(request, "resolution");
  if (wan && !(explicit_size || (parsed && !is_wan_preset_size(width, height)))) {
    if (scene_change)
      std::tie(width, height) = std::pair{1024u, 576u};
    else if (keep && portrait_subject_prompt(lower) && !locomotion_prompt(lower) && !action_prompt(lower) &&
             !multi_subject_prompt(lower))
      std::tie(width, height) = std::pair{720u, 1280u};
    else
      std::tie(width, height) = fast    ? std::pair{1024u, 576u}
                                : draft ? std::pair{1152u, 648u}
                                        : std::pair{1280u, 720u};
  }
  if (wan && volta && !explicit_size && fast && keep && !scene_change && portrait_subject_prompt(lower))
    std::tie(width, height) = std::pair{576u, 1024u};
  if (auto w = integer_of(member(request, "width"))) width = to_u32(*w);
  if (auto h = integer_of(member(request, "height"))) height = to_u32(*h);
  if (ltx) {
    width = ltx_side(width);
    height = ltx_side(height);
  } else {
    width = std::clamp<uint32_t>(width, 384, 1280);
    height = std::clamp<uint32_t>(height, 224, 1280);
  }
  if (volta && fast)
    std::tie(width, height) = fit_video_size_to_long_side(width, height, clip_sec < 5 ? 768 : 704);
  out.width = width;
  out.height = height;

  // LightX2V, steps and cfg.
  if (auto on = boolean_of(first_present(request, "lightx2v_enabled", "lightx2v")))
    out.lightx2v = *on;
  else if (auto set = boolean_of(preset_member("comfyui_lightx2v_enabled")))
    out.lightx2v = *set;
  else
    out.lightx2v = fast && !keep;
  uint32_t default_steps = 0;
  double default_cfg = 1.0;
  if (ltx) {
    default_steps = 24;
    default_cfg = 4.0;
  } else if (wan) {
    default_steps = fast ? 4 : 6;
  } else {
    default_steps = fast ? 4 : draft ? 20 : 28;
    default_cfg = fast ? 1.0 : draft ? 3.5 : 4.0;
  }
  uint64_t steps = integer_of(member(request, "steps"))
                       .value_or(integer_of(preset_member("comfyui_video_steps")).value_or(default_steps));
  steps = std::clamp<uint64_t>(steps, 4, ltx ? 40 : 50);
  double cfg = number_of(member(request, "cfg"))
                   .value_or(number_of(preset_member("comfyui_video_cfg")).value_or(default_cfg));
  cfg = std::clamp(cfg, 1.0, 15.0);
  const bool asked_steps = member(request, "steps") != nullptr, asked_cfg = member(request, "cfg") != nullptr;
  if (wan) {
    if (image_input && sources.volta_gpu) {
      steps = asked_steps ? std::clamp<uint64_t>(steps, 4, 12) : fast ? 4 : draft ? 6 : 8;
      cfg = asked_cfg ? std::min(2.5, cfg) : 1.0;
    } else if (out.lightx2v) {
      steps = asked_steps ? std::clamp<uint64_t>(steps, 4, 8) : 4;
      cfg = asked_cfg ? std::min(2.0, cfg) : 1.0;
    } else if (image_input) {
      const uint64_t k = keep ? 1 : 0;
      steps = asked_steps ? std::clamp<uint64_t>(steps, 6, 24) : fast ? 6 : draft ? 6 + 2 * k : 6 + 4 * k;
      cfg = asked_cfg ? std::min(4.0, cfg) : 1.0;
    } else {
      steps = asked_steps ? std::clamp<uint64_t>(steps, 6, 20) : 6;
      cfg = asked_cfg ? std::min(4.0, cfg) : 1.0;
    }
  }
  out.steps = to_u32(steps);
  out.cfg = cfg;

  // Shift and TeaCache.
  out.shift = std::clamp(
      number_of(member(request, "shift")).value_or(number_of(member(s, "comfyui_video_shift")).value_or(8.0)),
      1.0, 20.0);
  const double default_teacache = keep ? (fast    ? 0.12
                                          : draft ? 0.1
                                                  : 0.08)
                                       : (fast    ? 0.18
                                          : draft ? 0.14
                                                  : 0.1);
  out.teacache_threshold = std::clamp(
      number_of(member(request, "teacache_threshold"))
          .value_or(number_of(preset_member("comfyui_video_teacache_threshold")).value_or(default_teacache)),
      0.0, 0.5);

  // Sampler and scheduler.
  const bool wan_plain = wan && !out.lightx2v;
  const std::optional<std::string> asked_sampler = text_of(member(request, "sampler"));
  const std::optional<std::string> asked_scheduler = text_of(member(request, "scheduler"));
  out.sampler = asked_sampler.value_or(text_of(member(s, "comfyui_video_sampler"))
                                           .value_or(ltx         ? "euler_ancestral"
                                                     : wan_plain ? "dpmpp_2m_sde"
                                                                 : "euler"));
  out.scheduler = asked_scheduler.value_or(text_of(member(s, "comfyui_video_scheduler")).value_or("simple"));
  if (wan_plain) {
    if (!asked_sampler && text::ascii_lower(out.sampler) == "euler" && !fast) out.sampler = "dpmpp_2m_sde";
    if (!asked_scheduler && text::ascii_lower(out.scheduler) == "euler") out.scheduler = "simple";
  }

  // SVI and the director frame.
  if (auto on = boolean_of(first_present(request, "svi_enabled", "svi")))
    out.svi = *on;
  else if (auto set = boolean_of(member(s, "comfyui_svi_enabled")))
    out.svi = *set;
  else
    out.svi = !out.lightx2v && keep;
  if (volta && out.svi) out.svi = !previous_clip && out.height <= out.width;
  if (!image_input) {
    if (auto on = boolean_of(first_present(request, "director_frame_enabled", "director_frame")))
      out.director_frame = *on;
    else if (auto set = boolean_of(preset_member("comfyui_video_director_frame")))
      out.director_frame = *set;
    else
      out.director_frame =
          !fast || (wan && (is_product_prompt(lower) || is_portrait_prompt(lower) ||
                            is_photoreal_prompt(lower) || is_scenery_prompt(lower) ||
                            multi_subject_prompt(lower) || names_director_frame_subject(lower)));
  }

  out.frames = video_frame_count(request, s, ltx, preset, clip_sec, out.frame_rate);

  out.image_input_value = image_input ? 24 : 16;
  out.is_wan = wan;
  out.wan_without_lightx2v = wan_plain;
  out.long_text_to_video = wan_plain && !image_input && out.frames >= 82 && !out.svi;
  return out;
}

}  // namespace sivo::media
