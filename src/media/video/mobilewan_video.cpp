// The MobileWan text-to-video engine: its adapter renders the fixed 832 x 480, 81-frame clip in the
// runtime's own Python; the node compiles the prompt, runs the adapter, measures the clip's camera
// against what was asked and answers the result.
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "media/image/media_state.h"
#include "media/ops/media_files.h"
#include "media/ops/video_gates.h"
#include "media/video/external_video.h"
#include "media/video/video_engines.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kModel = "Qualcomm-AI-Research/mobilewan";

bool asks_for_images(const json& request) {
  for (const char* key : {"first_frame_path", "first_frame", "start_frame_path", "start_image_path", "last_frame_path",
                          "end_image", "identity_reference_path", "identity_reference"})
    if (auto it = request.find(key); it != request.end() && it->is_string() && !text::trim(it->get<std::string>()).empty())
      return true;
  return false;
}

bool is_true(const json& checks, const char* key) {
  auto it = checks.find(key);
  return it != checks.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<Result<json>> generate_mobilewan_video(server::AppState& state, const json& request,
                                                       const std::string& prompt, std::shared_ptr<CancelToken> cancel) {
  const LayeredEnv env = media_env(state);
  if (!mobilewan_runtime_ready(env))
    co_return fail(
        "MobileWan is selected, but its public Diffusers runtime is incomplete. Sivo needs the official MobileWan "
        "transformer, the Wan 2.2 TI2V 5B Diffusers base components, and the isolated MobileWan Python runtime.");
  if (asks_for_images(request))
    co_return fail(
        "The released MobileWan sampler is text-to-video only. It cannot truthfully use first/last frames or identity "
        "references; select Sivo' Wan I2V lane for image-conditioned shots.");
  const int64_t now = unix_seconds(state.auth.clock->system_now());
  const int64_t seed = request_seed(request, now);
  const std::string effective_prompt = mobilewan_prompt(request, prompt);
  const fs::path script = media_scripts_dir() / "sivora_mobilewan_generate.py";
  if (std::error_code ec; !fs::exists(script, ec)) co_return fail("Sivo MobileWan adapter is missing: " + script.string());
  auto folder = co_await server::run_blocking_work(state, [&] { return ensure_media_output_dir(media_roots(state)); });
  if (!folder) co_return fail("Could not create MobileWan output directory: " + folder.error().message);
  const fs::path output = *folder / make_unique_file_name(fmt::format("sivo_mobilewan_{}", now), "mp4");

  AdapterRun run;
  run.program = mobilewan_python(env);
  run.args = {script.string(),  "--source", mobilewan_source_dir(env).string(), "--runtime-root",
              mobilewan_root(env).string(), "--prompt", effective_prompt, "--output", output.string(), "--seed",
              std::to_string(seed), "--high-quality"};
  run.env = cuda_device_env(
      {"SIVO_MOBILEWAN_CUDA_VISIBLE_DEVICES", "SIVO_VIDEO_CUDA_VISIBLE_DEVICES", "SIVO_QWEN_GPU"}, env);
  run.limit = video_adapter_limit(std::chrono::seconds(7200), env);
  run.cancel = cancel;
  log::out(fmt::format("[Sivo] MobileWan adapter starting: output={} seed={}", output.string(), seed));
  auto ran = co_await server::run_blocking_work(state, [&] { return run_video_adapter(run); });
  if (!ran) co_return fail("Could not launch Sivo MobileWan adapter: " + ran.error().message);
  if (ran->timed_out) co_return fail("MobileWan generation exceeded the two-hour safety timeout");
  if (ran->cancelled) co_return fail("MobileWan generation was stopped because its job ended");
  std::error_code ec;
  if (ran->exit_code != 0 || !fs::is_regular_file(output, ec)) {
    const std::string detail =
        last_non_blank_line(ran->out).value_or(last_non_blank_line(ran->err).value_or("unknown MobileWan error"));
    co_return fail("MobileWan generation failed: " + text::utf8_prefix_chars(detail, 1600));
  }

  const json receipt = adapter_receipt_from_output(ran->out);
  json temporal = receipt.contains("temporal_analysis")
                      ? receipt["temporal_analysis"]
                      : json{{"ok", false}, {"reason", "adapter did not return temporal analysis"}};
  const std::string requested =
      text::ascii_lower(mobilewan_directive_value(request, "camera_motion").value_or("automatic"));
  const bool travel_asked = !(requested == "automatic" || requested == "auto" || requested == "none" ||
                              requested == "default" || requested == "locked");
  auto gate = co_await server::run_blocking_work(state, [&] {
    return run_motion_quality_gate(output, travel_asked, requested, cancel, env);
  });
  if (!gate) co_return fail(gate.error().message);
  const json checks = gate->contains("checks") && (*gate)["checks"].is_object() ? (*gate)["checks"] : json::object();
  const bool travel = is_true(checks, "controlled_camera_travel");
  const bool stable = is_true(checks, "not_a_shaken_still");
  const bool direction = is_true(checks, "camera_direction_matches");

  std::string compliance;
  bool gate_pass = false;
  json warnings = json::array();
  if (requested == "locked") {
    gate_pass = stable && !travel;
    compliance = gate_pass ? "locked_camera_verified" : "locked_camera_not_verified";
  } else if (travel_asked) {
    gate_pass = travel && stable && direction;
    compliance = gate_pass ? "directed_travel_detected" : "directed_travel_not_detected";
    if (!gate_pass)
      warnings.push_back(
          "The clip rendered successfully, but measured whole-frame camera travel did not satisfy the requested "
          "directed-camera move. Subject motion may still be present.");
  } else {
    gate_pass = stable;
    compliance = "not_requested";
  }
  if (temporal.is_object()) {
    temporal["trusted_motion_quality"] = *gate;
    temporal["controlled_camera_travel_detected"] = travel;
    temporal["camera_stability_detected"] = stable;
    temporal["camera_direction_matches"] = direction;
  }
  const bool negative = request.contains("negative_prompt") && request["negative_prompt"].is_string() &&
                        !text::trim(request["negative_prompt"].get<std::string>()).empty();
  json config{{"native_model", kModel},
              {"model_family", "mobilewan_rehyat_wan22_5b"},
              {"native_width", 832},
              {"native_height", 480},
              {"delivery_width", 832},
              {"delivery_height", 480},
              {"video_frames", 81},
              {"fps", 16},
              {"steps", 3},
              {"cfg", 1.0},
              {"scheduler", "flow_euler"},
              {"flow_shift", 5},
              {"text_to_video_only", true},
              {"reference_image_conditioning", false},
              {"identity_conditioning", false},
              {"negative_prompt_conditioning", false},
              {"negative_prompt_rewritten_as_text_instruction", negative},
              {"native_audio", false},
              {"public_phone_npu_runtime_included", false},
              {"optimized_mobile_decoder_included", false},
              {"public_sampler_reported_vbench_total", 82.44},
              {"full_paper_system_reported_vbench_total", 83.79},
              {"runtime", "direct PyTorch/Diffusers adapter with model CPU offload"},
              {"structured_controls_compiled_into_prompt", true},
              {"camera_quality",
               {{"requested_camera_motion", requested},
                {"camera_travel_requested", travel_asked},
                {"camera_direction_compliance", compliance},
                {"directed_camera_gate_pass", gate_pass},
                {"temporal_analysis", temporal},
                {"warnings", warnings}}},
              {"effective_prompt", effective_prompt},
              {"source_revision", "71149a052364f7346c40c8f2d88311f457f1a46b"}};
  co_return json{{"status", "done"},
                 {"engine", "mobilewan_diffusers"},
                 {"model", kModel},
                 {"path", output.string()},
                 {"url", "/media/outputs/" + output.filename().string()},
                 {"width", 832},
                 {"height", 480},
                 {"fps", 16},
                 {"duration_seconds", 5.0625},
                 {"seed", seed},
                 {"config", config}};
}

}  // namespace sivo::media
