#include "media/video/external_video.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/env_table.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "media/ops/video_gates.h"
#include "media/video/video_request.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool qualifies(const fs::path& p, uintmax_t minimum = 1) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  const auto size = fs::file_size(p, ec);
  return !ec && size >= minimum;
}

std::vector<std::string> numbered(const std::string& stem, int count, const std::string& ext) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(fmt::format("{}-{:05}-of-{:05}{}", stem, i, count, ext));
  return out;
}

bool is_default_word(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return lower == "automatic" || lower == "auto" || lower == "none" || lower == "default";
}

size_t code_points(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string spaced(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

}  // namespace

fs::path mobilewan_root(const Env& env) {
  if (auto set = env.get("SIVO_MOBILEWAN_ROOT")) return *set;
  return "/data/sivora-models/mobilewan";
}

fs::path mobilewan_python(const Env& env) {
  if (auto set = env.get("SIVO_MOBILEWAN_PYTHON")) return *set;
  return mobilewan_root(env) / "venv/bin/python";
}

fs::path mobilewan_source_dir(const Env& env) {
  if (auto set = env.get("SIVO_MOBILEWAN_SOURCE")) return *set;
  if (auto home = home_dir(env)) return *home / ".local/share/sivora/model-sources/mobilewan";
  return "mobilewan";
}

bool mobilewan_runtime_ready(const Env& env) {
  const fs::path source = mobilewan_source_dir(env);
  const fs::path root = mobilewan_root(env);
  std::vector<fs::path> files{source / "scripts/sample.py", source / "mobilewan/pruning_plan.json",
                              source / "LICENSE.txt", root / "transformer/diffusion_pytorch_model.safetensors.index.json"};
  for (const auto& shard : numbered("diffusion_pytorch_model", 5, ".safetensors"))
    files.push_back(root / "transformer" / shard);
  const fs::path base = root / "base-wan22-ti2v-5b-diffusers";
  files.push_back(base / "model_index.json");
  files.push_back(base / "text_encoder/config.json");
  for (const auto& shard : numbered("model", 3, ".safetensors")) files.push_back(base / "text_encoder" / shard);
  files.push_back(base / "text_encoder/model.safetensors.index.json");
  files.push_back(base / "transformer/config.json");
  for (const auto& shard : numbered("diffusion_pytorch_model", 5, ".safetensors"))
    files.push_back(base / "transformer" / shard);
  for (const char* rest : {"transformer/diffusion_pytorch_model.safetensors.index.json", "vae/config.json",
                           "vae/diffusion_pytorch_model.safetensors", "tokenizer/tokenizer.json"})
    files.push_back(base / rest);
  files.push_back(mobilewan_python(env));
  for (const auto& f : files)
    if (!qualifies(f)) return false;
  return true;
}

fs::path standin_root(const Env& env) {
  if (auto set = env.get("SIVO_STANDIN_ROOT")) return *set;
  return "/data/sivora-models/stand-in";
}

fs::path standin_python(const Env& env) {
  if (auto set = env.get("SIVO_STANDIN_PYTHON")) return *set;
  return mobilewan_python(env);
}

fs::path image_server_models_dir(const Env& env) {
  if (auto set = env.get("SIVO_COMFYUI_MODELS_DIR")) return *set;
  if (auto home = home_dir(env)) return *home / "ComfyUI/models";
  return "ComfyUI/models";
}

bool standin_runtime_ready(const Env& env) {
  const fs::path root = standin_root(env);
  const fs::path models = image_server_models_dir(env);
  auto is_file = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  const bool compact = is_file(models / "diffusion_models/wan2.2_t2v_high_noise_14B_fp8_scaled.safetensors") &&
                       is_file(models / "diffusion_models/wan2.2_t2v_low_noise_14B_fp8_scaled.safetensors");
  const std::string shard = "diffusion_pytorch_model-00001-of-00006.safetensors";
  const bool official = is_file(root / "checkpoints/Wan2.2/t2v/high_noise_model" / shard) &&
                        is_file(root / "checkpoints/Wan2.2/t2v/low_noise_model" / shard);
  if (!compact && !official) return false;
  const std::pair<fs::path, uintmax_t> files[] = {
      {media_scripts_dir() / "sivora_standin_generate.py", 8000},
      {root / "source/infer.py", 1000},
      {root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_high.ckpt", 500000000},
      {root / "checkpoints/Stand-In/Stand-In_wan2.2_T2V_A14B_low.ckpt", 500000000},
      {root / "checkpoints/antelopev2/models/antelopev2/glintr100.onnx", 100000000},
      {root / "checkpoints/common/models_t5_umt5-xxl-enc-bf16.pth", 1000000000},
      {models / "vae/wan_2.1_vae.safetensors", 100000000},
      {standin_python(env), 1000000},
  };
  for (const auto& [file, minimum] : files)
    if (!qualifies(file, minimum)) return false;
  return true;
}

std::map<std::string, std::optional<std::string>> standin_cuda_devices(const Env& env) {
  return cuda_device_env({"SIVO_STANDIN_CUDA_VISIBLE_DEVICES", "SIVO_VIDEO_CUDA_VISIBLE_DEVICES"}, env, "1");
}

fs::path wan_animate_root(const Env& env) {
  if (auto set = env.get("SIVO_WAN_ANIMATE_ROOT")) return *set;
  return "/data/sivora-models/wan22-animate";
}

fs::path wan_animate_python(const Env& env) {
  if (auto set = env.get("SIVO_WAN_ANIMATE_PYTHON")) return *set;
  return wan_animate_root(env) / "venv/bin/python";
}

bool wan_animate_runtime_ready(const Env& env) {
  const fs::path root = wan_animate_root(env);
  const fs::path checkpoint = root / "checkpoint";
  std::vector<fs::path> files{media_scripts_dir() / "sivora_wan_animate_generate.py", root / "source/generate.py",
                              root / "source/wan/modules/animate/preprocess/preprocess_data.py",
                              checkpoint / "config.json", checkpoint / "Wan2.1_VAE.pth",
                              checkpoint / "diffusion_pytorch_model.safetensors.index.json"};
  for (const auto& shard : numbered("diffusion_pytorch_model", 4, ".safetensors")) files.push_back(checkpoint / shard);
  for (const char* rest : {"models_clip_open-clip-xlm-roberta-large-vit-huge-14.pth", "models_t5_umt5-xxl-enc-bf16.pth",
                           "process_checkpoint/pose2d/vitpose_h_wholebody.onnx/end2end.onnx",
                           "process_checkpoint/det/yolov10m.onnx", "process_checkpoint/sam2/sam2_hiera_large.pt",
                           "relighting_lora/adapter_model.safetensors"})
    files.push_back(checkpoint / rest);
  files.push_back(wan_animate_python(env));
  for (const auto& f : files)
    if (!qualifies(f)) return false;
  return true;
}

std::chrono::seconds video_adapter_limit(std::chrono::seconds own, const Env& env) {
  return std::min(own, env::seconds(env, "SIVO_VIDEO_ADAPTER_MAX_SECS"));
}

std::map<std::string, std::optional<std::string>> cuda_device_env(std::initializer_list<const char*> names,
                                                                   const Env& env,
                                                                   std::optional<std::string> fallback) {
  std::optional<std::string> value;
  for (const char* name : names)
    if (auto set = env.get(name)) {
      value = std::move(set);
      break;
    }
  if (!value) value = std::move(fallback);
  if (!value) return {};
  const std::string trimmed(text::trim(*value));
  if (trimmed.empty()) return {};
  std::string_view rest = trimmed;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string_view::npos) return {};
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", trimmed}};
}

int64_t request_seed(const json& request, int64_t now_unix_seconds) {
  if (request.is_object())
    if (auto it = request.find("seed"); it != request.end()) {
      std::optional<double> value;
      if (it->is_number()) value = it->get<double>();
      if (it->is_string()) value = request_number(json{{"seed", *it}}, {"seed"});
      if (it->is_string() && !value) {
        const std::string lower = text::ascii_lower(text::trim(it->get<std::string>()));
        if (lower == "nan" || lower == "-nan" || lower == "+nan") value = std::nan("");
      }
      if (value) {
        if (std::isnan(*value)) return 0;
        const double r = std::round(*value);
        if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(r);
      }
    }
  return now_unix_seconds;
}

std::optional<std::string> mobilewan_directive_value(const json& request, const char* key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  const std::string value(text::trim(it->get<std::string>()));
  if (value.empty() || is_default_word(value)) return std::nullopt;
  return value;
}

std::string camera_vocabulary_phrase(std::string_view kind, std::string_view value) {
  struct Word {
    const char* kind;
    const char* word;
    const char* phrase;
  };
  static constexpr Word kWords[] = {
      {"shot_size", "extreme_wide", "extreme-wide establishing shot"},
      {"shot_size", "wide", "wide establishing shot"},
      {"shot_size", "full", "full-subject shot"},
      {"shot_size", "medium", "medium shot"},
      {"shot_size", "close_up", "close-up shot"},
      {"shot_size", "macro", "macro detail shot"},
      {"camera_motion", "locked", "locked tripod camera with no camera translation"},
      {"camera_motion", "push_in", "smooth dolly forward with steadily increasing subject scale"},
      {"camera_motion", "pull_out", "smooth dolly backward revealing more of the environment"},
      {"camera_motion", "track_left", "smooth leftward tracking move with visible background parallax"},
      {"camera_motion", "track_right", "smooth rightward tracking move with visible background parallax"},
      {"camera_motion", "pan_left", "smooth pan left throughout the shot"},
      {"camera_motion", "pan_right", "smooth pan right throughout the shot"},
      {"camera_motion", "tilt_up", "smooth tilt upward throughout the shot"},
      {"camera_motion", "tilt_down", "smooth tilt downward throughout the shot"},
      {"camera_motion", "crane_up", "camera cranes upward continuously, revealing vertical scale"},
      {"camera_motion", "crane_down", "camera cranes downward continuously, revealing the ground"},
      {"camera_motion", "orbit_left",
       "camera performs one smooth counter-clockwise orbit around the main subject with clear changing background "
       "parallax"},
      {"camera_motion", "orbit_right",
       "camera performs one smooth clockwise orbit around the main subject with clear changing background parallax"},
      {"camera_motion", "handheld", "controlled documentary camera motion without random jitter"},
      {"camera_speed", "slow", "slow deliberate camera speed"},
      {"camera_speed", "natural", "natural deliberate camera speed"},
      {"camera_speed", "fast", "fast purposeful camera speed"},
      {"camera_stabilization", "stable", "stable camera with no shake or jitter"},
      {"camera_stabilization", "gimbal", "gimbal-smooth camera with no shake or jitter"},
      {"camera_stabilization", "tripod", "tripod-stable camera"},
      {"camera_stabilization", "handheld", "subtle controlled handheld texture without random shake"},
      {"camera_tracking", "subject_locked", "keep the main subject centred and sharp while the background parallax changes"},
      {"camera_tracking", "lead_subject", "track just ahead of the moving subject"},
      {"camera_tracking", "world_locked", "hold the world framing while the subject crosses it"},
      {"camera_tracking", "rack_to_subject", "rack focus smoothly from the background to the main subject"},
      {"camera_tracking", "deep_focus", "keep foreground and background readable in deep focus"},
      {"motion_preset", "still", "minimal subject motion"},
      {"motion_preset", "subtle", "subtle continuous subject motion"},
      {"motion_preset", "cinematic", "natural cinematic subject motion throughout"},
      {"motion_preset", "dynamic", "continuous energetic subject motion throughout the entire shot"},
      {"physics_preset", "human_contact", "balanced anatomy, planted feet and believable human contact"},
      {"physics_preset", "vehicle_grip", "believable wheel rotation, tyre grip and suspension response"},
      {"physics_preset", "rigid_contact", "coherent rigid-body contact and collisions"},
      {"physics_preset", "cloth_hair", "coherent cloth and hair inertia with the scene wind"},
      {"physics_preset", "fluid_smoke", "continuous fluid light, smoke and dust flow with coherent inertia"},
      {"look_preset", "cinematic", "cinematic natural visual finish"},
      {"look_preset", "photoreal", "photoreal neutral visual finish"},
      {"look_preset", "commercial", "clean commercial visual finish"},
      {"look_preset", "documentary", "natural documentary visual finish"},
      {"look_preset", "anime", "polished anime visual finish"},
  };
  if (kind == "camera_lens") return std::string(value) + " cinema lens";
  const std::string lower = text::ascii_lower(text::trim(value));
  for (const Word& w : kWords)
    if (kind == w.kind && lower == w.word) return w.phrase;
  return spaced(value);
}

std::string mobilewan_prompt(const json& request, const std::string& prompt) {
  std::vector<std::string> parts{std::string(text::trim(prompt))};
  auto phrases = [&](std::initializer_list<const char*> keys, const char* label) {
    std::string joined;
    for (const char* key : keys)
      if (auto value = mobilewan_directive_value(request, key)) {
        if (!joined.empty()) joined += ", ";
        joined += mobilewan_directive_phrase(key, *value);
      }
    if (!joined.empty()) parts.push_back(std::string(label) + joined + ".");
  };
  phrases({"shot_size", "camera_lens", "camera_motion", "camera_speed", "camera_stabilization", "camera_tracking"},
          "Camera direction: ");
  phrases({"motion_preset", "physics_preset", "look_preset"}, "Motion and look: ");
  auto text_of = [&](const char* key) -> std::string {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : "";
  };
  if (const std::string scene = text_of("scene_directive"); !scene.empty()) {
    const bool too_long = code_points(scene) >= 481;
    parts.push_back("Scene continuity: " +
                    (too_long ? std::string("preserve the requested setting, subject count, props, time of day and "
                                            "weather exactly; do not substitute another location or add unrequested "
                                            "people")
                              : scene) +
                    ".");
  }
  if (const std::string negative = text_of("negative_prompt"); !negative.empty())
    parts.push_back("Exclude these visual failures and content: " + negative + ".");
  parts.emplace_back(
      "Sustained intentional action across the full shot, coherent temporal geometry, stable non-shaking "
      "cinematography, physically plausible movement, no frozen tableau.");
  // The prompt stands first even when empty, so the parts are joined by position.
  std::string out = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) out += ' ' + parts[i];
  return out;
}

Result<AdapterOutcome> run_video_adapter(const AdapterRun& run) {
  if (auto why = unsafe_program_reason(run.program)) return fail(*why);
  if (!run.args.empty())
    if (auto why = unsafe_program_reason(run.args.front())) return fail(*why);
  ProcessSpec spec;
  spec.program = run.program;
  spec.args = run.args;
  spec.env = run.env;
  spec.allow_listed_env = true;
  spec.time_limit = run.limit;
  spec.cancel = run.cancel;
  spec.keep_tail = true;
  auto done = run_process(spec);
  if (!done) return fail(done.error().message);
  AdapterOutcome out;
  out.exit_code = done->exit_code;
  out.timed_out = done->timed_out;
  out.cancelled = done->cancelled;
  out.out = text::lossy_utf8(done->out);
  out.err = text::lossy_utf8(done->err);
  return out;
}

std::optional<std::string> last_non_blank_line(std::string_view text) {
  std::optional<std::string> last;
  for (std::string_view line : text::split_lines(text))
    if (const std::string_view trimmed = text::trim(line); !trimmed.empty()) last = std::string(trimmed);
  return last;
}

json adapter_receipt_from_output(std::string_view out) {
  json found = json::object();
  for (std::string_view line : text::split_lines(out))
    if (const std::string_view trimmed = text::trim(line); !trimmed.empty())
      if (auto parsed = parse_json(trimmed); parsed && parsed->is_object()) found = std::move(*parsed);
  return found;
}

}  // namespace sivo::media
