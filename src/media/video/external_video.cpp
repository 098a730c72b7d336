#include "media/video/external_video.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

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

std::string mobilewan_directive_phrase(std::string_view control, std::string_view value) {
  struct Word {
    const char* control;
    const char* word;
    const char* phrase;
  };
  static constexpr Word kWords[] = {
      {"shot_size", "extreme_wide", "extreme-wide establishing shot"},
      {"shot_size", "wide", "wide shot"},
      {"shot_size", "medium", "medium shot"},
      {"shot_size", "close_up", "close-up shot"},
      {"shot_size", "extreme_close_up", "extreme close-up"},
      {"camera_lens", "wide_angle", "wide-angle lens"},
      {"camera_lens", "telephoto", "telephoto lens compression"},
      {"camera_motion", "locked", "locked-off tripod camera with no camera movement"},
      {"camera_motion", "push_in", "slow dolly-forward push-in toward the subject"},
      {"camera_motion", "dolly_in", "slow dolly-forward push-in toward the subject"},
      {"camera_motion", "pull_out", "smooth dolly-back pull-out from the subject"},
      {"camera_motion", "pan_left", "smooth steady pan to the left"},
      {"camera_motion", "pan_right", "smooth steady pan to the right"},
      {"camera_motion", "tilt_up", "smooth tilt upward"},
      {"camera_motion", "tilt_down", "smooth tilt downward"},
      {"camera_motion", "orbit_left", "slow orbit around the subject to the left"},
      {"camera_motion", "orbit_right", "slow orbit around the subject to the right"},
      {"camera_motion", "crane_up", "rising crane move"},
      {"camera_speed", "slow", "slow deliberate camera speed"},
      {"camera_speed", "fast", "fast energetic camera speed"},
      {"camera_stabilization", "gimbal", "gimbal-stabilized movement"},
      {"camera_tracking", "subject", "camera tracks the main subject"},
  };
  const std::string lower = text::ascii_lower(value);
  for (const Word& w : kWords)
    if (control == w.control && lower == w.word) return w.phrase;
  const std::string plain = spaced(value);
  if (control == "shot_size") return plain + " shot";
  if (control == "camera_lens") return plain + " lens";
  if (control == "camera_motion") return plain + " camera move";
  if (control == "camera_speed") return plain + " camera speed";
  if (control == "camera_stabilization") return plain + " stabilization";
  if (control == "camera_tracking") return plain + " tracking";
  if (control == "motion_preset") return plain + " motion";
  if (control == "physics_preset") return plain + " physics";
  if (control == "look_preset") return plain + " look";
  return plain;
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
