// The two identity video engines that run in Python runtimes of their own: Stand-In (text to
// video that keeps one real person's face, from an uploaded photograph) and Wan2.2-Animate (a
// person performing a driving video's motion). The node prepares the prompt and the arguments,
// runs the adapter once (Stand-In may run a face-localized repair once), and accepts the clip only
// after the visual, movement, identity and editor gates; every written file stays in the media
// outputs folder, also after a refusal, for diagnosis.
#include "media/video/identity_video.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/whole_file.h"
#include "media/image/image_catalog.h"
#include "media/image/media_state.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"
#include "media/ops/video_tools.h"
#include "media/video/external_video.h"
#include "media/video/native_video_plan.h"
#include "media/video/shot_directives.h"
#include "media/video/video_engines.h"
#include "media/video/video_request.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kStandInClosing =
    "The main subject is a man. Preserve his exact facial identity while he performs continuous intentional "
    "action. Stable non-shaking cinematic camera, coherent anatomy, no frozen tableau.";
constexpr const char* kStandInNegative =
    "static image, frozen pose, slideshow, camera shake, handheld jitter, face drift, identity drift, "
    "deformed "
    "face, asymmetrical eyes, malformed mouth, fused fingers, extra fingers, extra limbs, cloned person, "
    "warped "
    "guitar, melting objects, flicker, blur, text, captions, logo, watermark";
constexpr const char* kAnimateNegative =
    "shaky camera, static photograph, identity drift, deformed face, warped hands, duplicate people, "
    "subtitles, "
    "captions, text, logo, watermark";
constexpr const char* kAnimateModel = "Wan-AI/Wan2.2-Animate-14B";

// The first of `keys` holding a text that is not blank, trimmed.
std::optional<std::string> first_non_blank_text(const json& request,
                                                std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = request.find(key); it != request.end() && it->is_string())
      if (const std::string_view t = text::trim(it->get_ref<const std::string&>()); !t.empty())
        return std::string(t);
  return std::nullopt;
}

// The identity photograph a request names: the first of its reference keys holding a text.
std::optional<std::string> identity_reference_text(const json& request) {
  return first_non_blank_text(request, {"identity_reference_path", "identity_reference",
                                        "subject_reference_path", "character_reference_path"});
}

// The first of `keys` that is present decides when it is a JSON true/false.
std::optional<bool> first_present_bool(const json& request, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto it = request.find(key); it != request.end()) {
      if (it->is_boolean()) return it->get<bool>();
      return std::nullopt;
    }
  return std::nullopt;
}

uint32_t held_u32(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<uint32_t>(std::clamp(value, 0.0, 4294967295.0));
}

json read_receipt_file(const fs::path& path) {
  if (auto text = read_utf8_file(path, 16 * 1024 * 1024))
    if (auto parsed = parse_json(*text)) return std::move(*parsed);
  return json();
}

// The failure detail of an adapter run: the last non-blank line of the first stream that has one.
std::string failure_detail(const AdapterOutcome& run, bool stderr_first, const char* fallback) {
  const std::string& a = stderr_first ? run.err : run.out;
  const std::string& b = stderr_first ? run.out : run.err;
  return text::utf8_prefix_chars(last_non_blank_line(a).value_or(last_non_blank_line(b).value_or(fallback)),
                                 1800);
}

std::string url_of(const fs::path& file) { return "/media/outputs/" + file.filename().string(); }

}  // namespace

uint32_t standin_frame_count_for(double seconds) {
  const double n = std::round(16.0 * std::clamp(seconds, 1.0, 5.0));
  const int64_t below = std::max<int64_t>(static_cast<int64_t>(n) - 1, 0);
  const int64_t frames = (below + 3) / 4 * 4 + 1;
  return static_cast<uint32_t>(std::clamp<int64_t>(frames, 17, 81));
}

uint32_t wan_animate_frame_count_for(double seconds) {
  const double n = std::round(30.0 * std::clamp(seconds, 1.0, 5.0));
  const int64_t below = std::max<int64_t>(static_cast<int64_t>(n) - 1, 0);
  const int64_t frames = (below + 2) / 4 * 4 + 1;
  return static_cast<uint32_t>(std::clamp<int64_t>(frames, 17, 49));
}

StandInSettings standin_settings(const json& request, const Env& env) {
  StandInSettings s;
  const fs::path root = standin_root(env);
  std::error_code ec;
  s.distilled = fs::is_directory(root / "checkpoints/Wan2.2/t2v-bf16-distill/high_noise_model", ec);
  s.frames = standin_frame_count_for(request_number(request, {"duration_seconds", "seconds"}).value_or(3.0));
  std::optional<uint64_t> steps;
  if (auto asked = request_number(request, {"steps"})) steps = held_u32(std::round(*asked));
  if (!steps)
    if (auto set = env.get("SIVO_STANDIN_STEPS")) {
      const std::string_view t = text::trim(*set);
      if (!t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos && t.size() <= 10)
        steps = std::stoull(std::string(t));
    }
  s.steps = static_cast<uint32_t>(std::clamp<uint64_t>(steps.value_or(s.distilled ? 4 : 8), 4, 30));
  std::optional<double> cfg = request_number(request, {"cfg", "guidance_scale"});
  if (!cfg)
    if (auto set = env.get("SIVO_STANDIN_CFG")) cfg = request_number(json{{"v", *set}}, {"v"});
  s.cfg = std::clamp(cfg && !std::isnan(*cfg) ? *cfg : 1.0, 1.0, 7.0);
  if (auto set = env.get("SIVO_STANDIN_BASE_FORMAT"))
    s.base_format = text::trim(*set) == "official_bf16" ? "official_bf16" : "compact_fp8";
  else
    s.base_format =
        fs::is_regular_file(
            root /
                "checkpoints/Wan2.2/t2v/high_noise_model/diffusion_pytorch_model-00001-of-00006.safetensors",
            ec)
            ? "official_bf16"
            : "compact_fp8";
  if (s.distilled) {
    s.official_base_path = root / "checkpoints/Wan2.2/t2v-bf16-distill";
    s.sigma_shift = 1.0;
    s.switch_boundary = 0.75;
  } else {
    s.official_base_path = fs::is_directory(root / "checkpoints/Wan2.2/t2v-bf16/high_noise_model", ec)
                               ? root / "checkpoints/Wan2.2/t2v-bf16"
                               : root / "checkpoints/Wan2.2/t2v";
    s.sigma_shift = 5.0;
    s.switch_boundary = 0.875;
  }
  s.vram_limit_gib = env.get("SIVO_STANDIN_VRAM_LIMIT_GIB").value_or("14.5");
  return s;
}

std::string standin_prompt(const json& request, const std::string& prompt) {
  std::vector<std::string> parts{neutralize_performer_names(prompt, request)};
  if (auto camera = resolve_camera_directive(request)) parts.push_back("Camera: " + *camera);
  if (auto motion = video_motion_directive(request)) parts.push_back("Motion: " + *motion);
  if (auto physics = video_physics_directive(request)) parts.push_back("Physical consistency: " + *physics);
  if (auto scene = resolve_scene_directive(request)) parts.push_back("Scene direction: " + *scene);
  parts.emplace_back(kStandInClosing);
  std::string out = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) out += ". " + parts[i];
  return out;
}

bool standin_camera_travel(const json& request) {
  const std::string camera = text::ascii_lower(resolve_camera_directive(request).value_or("locked"));
  for (const char* still : {"locked", "tripod", "static", "no camera movement", "none"})
    if (camera.find(still) != std::string::npos) return false;
  return true;
}

namespace {

// What one Stand-In request runs on, read before anything is written.
struct StandInInputs {
  fs::path primary;                  // the identity photograph
  std::vector<std::string> further;  // the request's further references that resolve
  bool explicit_selection = false;   // the photograph was chosen by hand, not picked automatically
  int64_t now = 0, seed = 0;
  StandInSettings settings;
  std::string effective_prompt, negative, source_kind;
  bool repair_allowed = false;
  fs::path script;
  bool travel = false;                  // the camera must move
  std::vector<std::string> references;  // the identity gate's: the further ones, the photograph first
};

// The inputs of a request, or why it cannot run: the runtime is incomplete, or the identity
// photograph is missing or not a media file.
Result<StandInInputs> standin_inputs(server::AppState& state, const json& request, const std::string& prompt,
                                     const Env& env, const MediaFolderRoots& roots) {
  if (!standin_runtime_ready(env))
    return fail(
        "Stand-In identity video is selected, but its official Wan 2.2 A14B runtime is incomplete. Sivo "
        "needs both Stand-In branches, AntelopeV2, the Wan text encoder, both scaled-FP8 experts and the "
        "Wan 2.2 VAE.");
  const auto primary_text = identity_reference_text(request);
  if (!primary_text)
    return fail(
        "Stand-In requires an identity/subject reference image. Upload the real subject photograph in "
        "Generator or "
        "pass identity_reference_path through MCP.");
  const auto primary = resolve_media_file_path(*primary_text, roots);
  if (!primary) return fail("Stand-In identity reference must be an existing image in Sivo uploads or outputs.");
  StandInInputs in;
  in.primary = *primary;
  if (auto list = request.find("identity_reference_paths"); list != request.end())
    for (const std::string& reference : json_array_strings(*list))
      if (auto resolved = resolve_media_file_path(reference, roots)) in.further.push_back(resolved->string());
  const auto selection_text = first_non_blank_text(request, {"identity_reference_selection"});
  in.explicit_selection = selection_text && text::ascii_iequals(*selection_text, "explicit");
  in.now = unix_seconds(state.auth.clock->system_now());
  in.seed = request_seed(request, in.now);
  in.settings = standin_settings(request, env);
  in.effective_prompt = standin_prompt(request, prompt);
  in.negative = kStandInNegative;
  {
    auto given = request.find("negative_prompt");
    if (given == request.end()) given = request.find("negative");
    if (given != request.end() && given->is_string())
      if (const std::string_view t = text::trim(given->get_ref<const std::string&>()); !t.empty())
        in.negative = std::string(t);
  }
  in.repair_allowed = first_present_bool(request, {"identity_repair"})
                          .value_or(first_present_bool(request, {"identity_lock"}).value_or(false));
  in.source_kind = first_non_blank_text(request, {"identity_source_kind"}).value_or("user_uploaded_reference");
  in.script = media_scripts_dir() / "sivora_standin_generate.py";
  in.travel = standin_camera_travel(request);
  in.references = in.further;
  if (std::find(in.references.begin(), in.references.end(), in.primary.string()) == in.references.end())
    in.references.insert(in.references.begin(), in.primary.string());
  return in;
}

// The delivery plan and the files of one run in the outputs folder: the native clip and its
// receipt, the repaired clip and its receipt, and the delivery master (the native clip's own name
// when there is no delivery size).
struct StandInFiles {
  std::optional<std::pair<uint32_t, uint32_t>> delivery;
  fs::path native, native_receipt, repaired, repaired_receipt, master;
};

StandInFiles standin_files(const fs::path& folder, int64_t now, std::optional<std::pair<uint32_t, uint32_t>> delivery) {
  StandInFiles f;
  f.delivery = delivery;
  const std::string stem = fmt::format("sivo_standin_{}_{}", now, server::auth::uuid_v4());
  f.native = folder / (stem + (delivery ? "-native.mp4" : ".mp4"));
  f.native_receipt = fs::path(f.native).replace_extension("standin.json");
  f.repaired = folder / (stem + "-identity-repaired-native.mp4");
  f.repaired_receipt = fs::path(f.repaired).replace_extension("standin.json");
  f.master = folder / (stem + ".mp4");
  return f;
}

// The adapter's arguments for writing `output` and `receipt`; a repair refines the native clip
// around the face, and only a first run with an automatic selection gets the further references.
std::vector<std::string> standin_arguments(const StandInInputs& in, const StandInFiles& files,
                                           const fs::path& output, const fs::path& receipt, bool repair) {
  std::vector<std::string> args{in.script.string(), "--reference-image", in.primary.string(), "--prompt",
                                in.effective_prompt, "--negative-prompt", in.negative};
  if (repair)
    args.insert(args.end(), {"--input-video", files.native.string(), "--face-localized-refine",
                             "--denoising-strength", "0.65"});
  args.insert(args.end(), {"--output",
                           output.string(),
                           "--receipt",
                           receipt.string(),
                           "--seed",
                           std::to_string(in.seed),
                           "--width",
                           "832",
                           "--height",
                           "480",
                           "--frames",
                           std::to_string(in.settings.frames),
                           "--fps",
                           "16",
                           "--steps",
                           std::to_string(in.settings.steps),
                           "--cfg",
                           shortest_decimal(in.settings.cfg),
                           "--base-format",
                           in.settings.base_format,
                           "--official-base-path",
                           in.settings.official_base_path.string(),
                           "--sigma-shift",
                           shortest_decimal(in.settings.sigma_shift),
                           "--switch-boundary",
                           shortest_decimal(in.settings.switch_boundary),
                           "--vram-limit-gib",
                           in.settings.vram_limit_gib});
  if (!repair && !in.explicit_selection && !in.further.empty()) {
    std::string joined;
    for (const std::string& f : in.further) joined += (joined.empty() ? "" : ",") + f;
    args.insert(args.end(), {"--reference-images", joined});
  }
  return args;
}

// How one kind of adapter run (the first, or the repair) reports that it did not write its clip.
struct StandInRunTexts {
  const char* launch;     // before the launch error
  const char* timed_out;  // the whole text when the run passed its limit
  const char* stopped;    // the whole text when its job ended first
  const char* unknown;    // the failure detail when neither stream says anything
};
constexpr StandInRunTexts kStandInFirstRun{
    "Could not launch Sivo Stand-In adapter: ", "Stand-In generation exceeded the four-hour safety timeout",
    "Stand-In generation was stopped because its job ended", "unknown Stand-In error"};
constexpr StandInRunTexts kStandInRepairRun{
    "Could not launch Sivo Stand-In identity repair: ",
    "Stand-In identity repair exceeded the four-hour safety timeout",
    "Stand-In identity repair was stopped because its job ended", "unknown localized identity repair error"};

// Why an adapter run did not write `output`, or nothing: it could not start, passed its limit, was
// stopped, exited with a failure or left no file (`failed` then leads the last line it printed).
std::optional<std::string> standin_run_refusal(const Result<AdapterOutcome>& ran, const fs::path& output,
                                               const StandInRunTexts& texts, const std::string& failed) {
  if (!ran) return texts.launch + ran.error().message;
  if (ran->timed_out) return texts.timed_out;
  if (ran->cancelled) return texts.stopped;
  std::error_code ec;
  if (ran->exit_code != 0 || !fs::is_regular_file(output, ec))
    return failed + failure_detail(*ran, true, texts.unknown);
  return std::nullopt;
}

// A clip's gate readings, or the text refusing it.
struct StandInCheck {
  std::optional<std::string> error;
  json motion, identity;
};

// The visual, movement and identity checks of the native clip, in that order; a refusing identity
// gate leaves its text as the identity reading, for the repair to answer.
StandInCheck check_standin_native(const fs::path& clip, const StandInInputs& in, const MediaFolderRoots& roots,
                                  const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  if (auto problem = validate_video_frames(clip, env))
    return {"Stand-In produced an invalid visual artifact: " + *problem, {}, {}};
  auto motion = run_camera_motion_gate(clip, in.travel, cancel, env);
  if (!motion) return {motion.error().message, {}, {}};
  auto identity = run_identity_quality_gate(clip, in.references, roots, cancel, env);
  if (!identity) return {std::nullopt, *motion, json(identity.error().message)};
  return {std::nullopt, *motion, *identity};
}

// The visual, identity and movement checks of the repaired clip, in that order; each refusal is final.
StandInCheck check_standin_repair(const fs::path& clip, const std::string& reason, const StandInInputs& in,
                                  const MediaFolderRoots& roots, const std::shared_ptr<CancelToken>& cancel,
                                  const Env& env) {
  if (auto problem = validate_video_frames(clip, env))
    return {"Stand-In identity repair was invalid: " + *problem, {}, {}};
  auto identity = run_identity_quality_gate(clip, in.references, roots, cancel, env);
  if (!identity) return {reason + ". Face-localized repair was also rejected: " + identity.error().message, {}, {}};
  auto motion = run_camera_motion_gate(clip, in.travel, cancel, env);
  if (!motion) return {motion.error().message, {}, {}};
  return {std::nullopt, *motion, *identity};
}

// The clip that passed the gates, the receipt of the run that wrote it, its readings and the
// record of the repair (null when the native clip passed).
struct StandInAccepted {
  fs::path clip;
  json receipt, motion_quality, identity_quality, repair_record = nullptr;
};

// The one face-localized repair of a native clip the identity gate refused for `reason`.
asio::awaitable<Result<StandInAccepted>> repair_standin_identity(server::AppState& state, AdapterRun& run,
                                                                 const StandInInputs& in,
                                                                 const StandInFiles& files,
                                                                 const std::string& reason,
                                                                 const json& source_motion,
                                                                 const MediaFolderRoots& roots,
                                                                 const std::shared_ptr<CancelToken>& cancel,
                                                                 const Env& env) {
  run.args = standin_arguments(in, files, files.repaired, files.repaired_receipt, true);
  log::out(fmt::format("[Sivo] Stand-In identity repair starting: output={}", files.repaired.string()));
  auto fixed = co_await server::run_blocking_work(state, [&] { return run_video_adapter(run); });
  const std::string failed = reason + ". Automatic face-localized repair also failed: ";
  if (auto refusal = standin_run_refusal(fixed, files.repaired, kStandInRepairRun, failed))
    co_return fail(*refusal);
  StandInCheck second = co_await server::run_blocking_work(
      state, [&] { return check_standin_repair(files.repaired, reason, in, roots, cancel, env); });
  if (second.error) co_return fail(*second.error);
  json repair_receipt = read_receipt_file(files.repaired_receipt);
  if (repair_receipt.is_discarded() || repair_receipt.is_null()) repair_receipt = json::object();
  StandInAccepted out;
  out.repair_record = json{{"applied", true},
                           {"reason", reason},
                           {"source_path", files.native.string()},
                           {"source_motion_quality", source_motion},
                           {"repaired_path", files.repaired.string()},
                           {"adapter_receipt", repair_receipt}};
  out.clip = files.repaired;
  out.receipt = std::move(repair_receipt);
  out.motion_quality = std::move(second.motion);
  out.identity_quality = std::move(second.identity);
  co_return out;
}

// The accepted clip after the editor gate and its probe, mastered to the delivery size when the
// plan has one, and the delivered file's probe; or the text refusing it.
struct StandInFinished {
  std::optional<std::string> error;
  json editor;
  MediaGeometry native_probe, final_probe;
  fs::path final_file;
};

StandInFinished finish_standin_clip(const fs::path& accepted, const StandInFiles& files,
                                    const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  auto editor = run_video_editor_gate(accepted, true, cancel, env);
  if (!editor) return {editor.error().message, {}, {}, {}, {}};
  auto native_probe = probe_media_with_ffprobe(accepted, env);
  if (!native_probe)
    return {"Stand-In output could not be decoded: " + native_probe.error().message, {}, {}, {}, {}};
  fs::path final_file = accepted;
  if (files.delivery) {
    if (auto mastered = encode_video_mp4_normalized(accepted, files.master, files.delivery, env); !mastered)
      return {"Stand-In delivery mastering failed: " + mastered.error().message, {}, {}, {}, {}};
    if (auto problem = validate_video_frames(files.master, env))
      return {"Stand-In delivery master is invalid: " + *problem, {}, {}, {}, {}};
    final_file = files.master;
  }
  auto final_probe = probe_media_with_ffprobe(final_file, env);
  if (!final_probe)
    return {"Stand-In delivery output could not be decoded: " + final_probe.error().message, {}, {}, {}, {}};
  return {std::nullopt, *editor, *native_probe, *final_probe, final_file};
}

// The engine's answer: the delivered file and the record of how it was made and checked.
json standin_result(const StandInInputs& in, const StandInFiles& files, const StandInAccepted& accepted,
                    const json& raw_receipt, const StandInFinished& done, const Env& env) {
  const StandInSettings& settings = in.settings;
  const auto& delivery = files.delivery;
  json config{
      {"native_model", "Stand-In_wan2.2_T2V_A14B_low.ckpt"},
      {"model_family", "standin_wan22_a14b_identity"},
      {"native_width", 832},
      {"native_height", 480},
      {"video_frames", settings.frames},
      {"fps", 16},
      {"steps", settings.steps},
      {"cfg", settings.cfg},
      {"identity_conditioning", true},
      {"identity_conditioning_mode", "official_stand_in_dual_expert_injection"},
      {"identity_reference_path", in.primary.string()},
      {"identity_reference_selection", in.explicit_selection ? "explicit" : "automatic"},
      {"identity_quality_reference_paths", in.references},
      {"identity_source_kind", in.source_kind},
      {"identity_quality", accepted.identity_quality},
      {"motion_quality", accepted.motion_quality},
      {"editor_quality", done.editor},
      {"reference_image_conditioning", true},
      {"first_frame_only", false},
      {"native_audio", false},
      {"native_output_path", accepted.clip.string()},
      {"raw_native_output_path", files.native.string()},
      {"identity_repair", accepted.repair_record},
      {"delivery_polished", delivery.has_value()},
      {"delivery_width", delivery ? delivery->first : 832},
      {"delivery_height", delivery ? delivery->second : 480},
      {"native_duration_seconds", done.native_probe.duration_seconds},
      {"runtime",
       "direct official Stand-In Python architecture; scaled-FP8 storage with streamed FP16 compute on the "
       "dedicated RTX 2000 Ada lane"},
      {"effective_prompt", in.effective_prompt},
      {"adapter_receipt", accepted.receipt},
      {"raw_adapter_receipt", raw_receipt},
      {"base_format", settings.base_format},
      {"official_base_path",
       settings.base_format == "official_bf16" ? json(settings.official_base_path.string()) : json(nullptr)},
      {"source_revision", "cceec58ec1c65a86995176afa6056da59de32918"}};
  return json{{"status", "done"},
              {"engine", "standin_wan22_a14b"},
              {"model", image_pack_owner(env) + "/Stand-In + Wan2.2-T2V-A14B"},
              {"path", done.final_file.string()},
              {"url", url_of(done.final_file)},
              {"width", 832},
              {"height", 480},
              {"fps", 16},
              {"duration_seconds", done.final_probe.duration_seconds},
              {"seed", in.seed},
              {"config", config}};
}

}  // namespace

asio::awaitable<Result<json>> generate_standin_video(server::AppState& state, const json& request,
                                                     const std::string& prompt,
                                                     std::shared_ptr<CancelToken> cancel) {
  const LayeredEnv env = media_env(state);
  const MediaFolderRoots roots = media_roots(state);
  Result<StandInInputs> read = standin_inputs(state, request, prompt, env, roots);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const StandInInputs& in = *read;

  auto folder = co_await server::run_blocking_work(state, [&] { return ensure_media_output_dir(roots); });
  if (!folder) co_return fail("Could not create Stand-In output directory: " + folder.error().message);
  const StandInFiles files =
      standin_files(*folder, in.now, standin_delivery_plan(request, media_quality_tier(request), 832, 480));

  AdapterRun run;
  run.program = standin_python(env);
  run.env = standin_cuda_devices(env);
  run.limit = video_adapter_limit(std::chrono::seconds(14400), env);
  run.cancel = cancel;
  run.args = standin_arguments(in, files, files.native, files.native_receipt, false);
  log::out(fmt::format("[Sivo] Stand-In adapter starting: output={} seed={} frames={} steps={}",
                       files.native.string(), in.seed, in.settings.frames, in.settings.steps));
  auto ran = co_await server::run_blocking_work(state, [&] { return run_video_adapter(run); });
  if (auto refusal = standin_run_refusal(ran, files.native, kStandInFirstRun, "Stand-In identity generation failed: "))
    co_return fail(*refusal);
  json raw_receipt = read_receipt_file(files.native_receipt);
  if (raw_receipt.is_discarded() || raw_receipt.is_null()) raw_receipt = adapter_receipt_from_output(ran->out);

  StandInCheck first = co_await server::run_blocking_work(
      state, [&] { return check_standin_native(files.native, in, roots, cancel, env); });
  if (first.error) co_return fail(*first.error);
  StandInAccepted accepted{files.native, raw_receipt, first.motion, first.identity};
  if (accepted.identity_quality.is_string()) {
    const std::string reason = accepted.identity_quality.get<std::string>();
    if (!in.repair_allowed) co_return fail(reason);
    Result<StandInAccepted> repaired =
        co_await repair_standin_identity(state, run, in, files, reason, first.motion, roots, cancel, env);
    if (!repaired) co_return std::unexpected(std::move(repaired.error()));
    accepted = std::move(*repaired);
  }

  StandInFinished done = co_await server::run_blocking_work(
      state, [&] { return finish_standin_clip(accepted.clip, files, cancel, env); });
  if (done.error) co_return fail(*done.error);
  co_return standin_result(in, files, accepted, raw_receipt, done, env);
}

WanAnimateSettings wan_animate_settings(const json& request) {
  WanAnimateSettings s;
  if (request.contains("character_replacement")) {
    const json& v = request["character_replacement"];
    s.replace = v.is_boolean() ? v.get<bool>() : true;
  } else if (auto it = request.find("replacement_mode"); it != request.end() && it->is_boolean()) {
    s.replace = it->get<bool>();
  } else {
    s.replace = true;
  }
  const double steps = held_u32(std::round(request_number(request, {"steps"}).value_or(20.0)));
  s.steps = steps < 17 ? 16 : std::min<uint32_t>(static_cast<uint32_t>(steps), 30);
  const uint32_t width = held_u32(request_number(request, {"width"}).value_or(1280.0));
  const uint32_t height = held_u32(request_number(request, {"height"}).value_or(720.0));
  s.resolution = width < height ? "360*640" : "640*360";
  s.frames =
      wan_animate_frame_count_for(request_number(request, {"duration_seconds", "seconds"}).value_or(4.75));
  if (auto it = request.find("negative_prompt"); it != request.end() && it->is_string())
    s.negative_prompt = it->get<std::string>();
  else
    s.negative_prompt = kAnimateNegative;
  return s;
}

asio::awaitable<Result<json>> generate_wan_animate_video(server::AppState& state, const json& request,
                                                         const std::string& prompt,
                                                         std::shared_ptr<CancelToken> cancel) {
  const LayeredEnv env = media_env(state);
  const MediaFolderRoots roots = media_roots(state);
  if (!wan_animate_runtime_ready(env))
    co_return fail(
        "Wan2.2-Animate is selected, but the official model, preprocessing checkpoints, source code, or "
        "dedicated Python runtime is incomplete.");
  const auto identity_text = identity_reference_text(request);
  if (!identity_text) co_return fail("Wan2.2-Animate requires a character/identity reference image.");
  const auto identity = resolve_media_file_path(*identity_text, roots);
  if (!identity)
    co_return fail("Wan2.2-Animate identity reference must be an existing image in Sivo uploads or outputs.");
  const std::string gate_reference =
      first_non_blank_text(request, {"identity_quality_reference_path"}).value_or(*identity_text);
  const auto driver_text = first_non_blank_text(
      request, {"driving_video_path", "motion_reference_path", "performance_video_path"});
  if (!driver_text)
    co_return fail(
        "Wan2.2-Animate requires a driving video. Music-video autopilot creates this automatically; direct "
        "Generator "
        "calls must supply driving_video_path.");
  const auto driver = resolve_media_file_path(*driver_text, roots);
  if (!driver)
    co_return fail("Wan2.2-Animate driving video must be an existing video in Sivo uploads or outputs.");
  auto preflight = co_await server::run_blocking_work(
      state, [&] { return run_video_editor_gate(*driver, true, cancel, env); });
  if (!preflight)
    co_return fail("Wan2.2-Animate driving-video preflight failed: " + preflight.error().message);

  const int64_t seed = request_seed(request, unix_seconds(state.auth.clock->system_now()));
  const WanAnimateSettings settings = wan_animate_settings(request);
  const std::string effective_prompt = neutralize_performer_names(prompt, request);
  auto folder = co_await server::run_blocking_work(state, [&] { return ensure_media_output_dir(roots); });
  if (!folder) co_return fail("Could not create media output directory: " + folder.error().message);
  const fs::path output = *folder / make_unique_file_name("sivo_wan22_animate", "mp4");
  const fs::path receipt = fs::path(output).replace_extension("receipt.json");
  const fs::path script = media_scripts_dir() / "sivora_wan_animate_generate.py";
  const fs::path root = wan_animate_root(env);
  const std::string cuda = env.get("SIVO_WAN_ANIMATE_CUDA_VISIBLE_DEVICES").value_or("1");

  AdapterRun run;
  run.program = wan_animate_python(env);
  run.args = {script.string(),
              "--source-root",
              (root / "source").string(),
              "--checkpoint",
              (root / "checkpoint").string(),
              "--reference-image",
              identity->string(),
              "--driving-video",
              driver->string(),
              "--output",
              output.string(),
              "--receipt",
              receipt.string(),
              "--prompt",
              effective_prompt,
              "--negative-prompt",
              settings.negative_prompt,
              "--seed",
              std::to_string(seed),
              "--steps",
              std::to_string(settings.steps),
              "--frame-num",
              std::to_string(settings.frames),
              "--refert-num",
              "5",
              "--guide-scale",
              "2.0",
              "--resolution",
              settings.resolution,
              "--cuda-visible-devices",
              cuda,
              "--expected-gpu-name",
              "RTX 2000 Ada"};
  if (settings.replace) run.args.insert(run.args.end(), {"--replace", "--use-relighting-lora"});
  run.env = cuda_device_env({}, env, cuda);
  run.env["PYTORCH_ALLOC_CONF"] = "expandable_segments:True,garbage_collection_threshold:0.8";
  run.env["PYTORCH_CUDA_ALLOC_CONF"] = "expandable_segments:True,garbage_collection_threshold:0.8";
  run.limit = video_adapter_limit(std::chrono::seconds(24000), env);
  run.cancel = cancel;
  log::out(fmt::format("[Sivo] Wan2.2-Animate adapter starting: output={} seed={} frames={}", output.string(),
                       seed, settings.frames));
  auto ran = co_await server::run_blocking_work(state, [&] { return run_video_adapter(run); });
  if (!ran) co_return fail("Could not launch Wan2.2-Animate adapter: " + ran.error().message);
  if (ran->timed_out) co_return fail("Wan2.2-Animate exceeded the generation safety timeout");
  if (ran->cancelled) co_return fail("Wan2.2-Animate generation was stopped because its job ended");
  std::error_code ec;
  if (ran->exit_code != 0 || !fs::is_regular_file(output, ec))
    co_return fail("Wan2.2-Animate generation failed: " +
                   failure_detail(*ran, false, "unknown Wan2.2-Animate error"));

  struct Checked {
    std::optional<std::string> error;
    MediaGeometry probe;
    json identity, motion, editor;
  };
  Checked checked = co_await server::run_blocking_work(state, [&]() -> Checked {
    if (auto problem = validate_video_frames(output, env))
      return {"Wan2.2-Animate produced an invalid visual artifact: " + *problem, {}, {}, {}, {}};
    auto probe = probe_media_with_ffprobe(output, env);
    if (!probe)
      return {"Wan2.2-Animate output could not be decoded: " + probe.error().message, {}, {}, {}, {}};
    auto identity_gate = run_reference_identity_gate(output, gate_reference, roots, cancel, env);
    if (!identity_gate) return {identity_gate.error().message, {}, {}, {}, {}};
    auto motion = run_camera_motion_gate(output, false, cancel, env);
    if (!motion) return {motion.error().message, {}, {}, {}, {}};
    auto editor = run_video_editor_gate(output, true, cancel, env);
    if (!editor) return {editor.error().message, {}, {}, {}, {}};
    return {std::nullopt, *probe, *identity_gate, *motion, *editor};
  });
  if (checked.error) co_return fail(*checked.error);
  json adapter_receipt =
      co_await server::run_blocking_work(state, [&] { return read_receipt_file(receipt); });
  if (!adapter_receipt.is_object()) adapter_receipt = json::object();
  if (auto why = wan_animate_driver_refusal(adapter_receipt)) co_return fail(*why);

  json config{{"mode", settings.replace ? "replace" : "animate"},
              {"identity_conditioning", true},
              {"source_photo_used_as_first_frame", false},
              {"driver_owns_scene_camera_and_motion", settings.replace},
              {"driving_video_path", driver->string()},
              {"identity_reference_path", identity->string()},
              {"identity_quality_reference_path", gate_reference},
              {"identity_quality", checked.identity},
              {"motion_quality", checked.motion},
              {"driver_editor_quality", *preflight},
              {"editor_quality", checked.editor},
              {"adapter_receipt", adapter_receipt},
              {"official_source", "Wan-Video/Wan2.2"},
              {"official_model", kAnimateModel}};
  co_return json{{"status", "done"},
                 {"engine", "wan22_animate_official"},
                 {"model", kAnimateModel},
                 {"path", output.string()},
                 {"url", url_of(output)},
                 {"width", checked.probe.width},
                 {"height", checked.probe.height},
                 {"fps", checked.probe.fps},
                 {"duration_seconds", checked.probe.duration_seconds},
                 {"seed", seed},
                 {"config", config}};
}

std::optional<std::string> wan_animate_driver_refusal(const json& receipt) {
  if (!receipt.is_object()) return "Wan2.2-Animate receipt has no driving-video qualification evidence";
  if (auto bypass = receipt.find("driver_qualification_bypassed");
      bypass != receipt.end() && bypass->is_boolean() && bypass->get<bool>())
    return "Wan2.2-Animate used an unqualified driving-video override; Sivo will not admit that output to a "
           "project";
  const auto q = receipt.find("driver_qualification");
  if (q == receipt.end()) return "Wan2.2-Animate receipt has no driving-video qualification evidence";
  if (q->is_object()) {
    const auto usable = q->find("usable");
    const auto code = q->find("returncode");
    if (usable != q->end() && usable->is_boolean() && usable->get<bool>() && code != q->end() &&
        code->is_number_integer() && code->get<int64_t>() == 0)
      return std::nullopt;
  }
  std::string reasons;
  if (q->is_object())
    if (auto r = q->find("reasons"); r != q->end())
      for (const std::string& reason : json_array_strings(*r))
        reasons += (reasons.empty() ? "" : "; ") + reason;
  if (reasons.empty()) reasons = "the driving-video qualification did not pass";
  return "Wan2.2-Animate driving-video qualification failed: " + reasons;
}

}  // namespace sivo::media
