#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <fstream>

#include "core/base64.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/pause_for.h"
#include "core/text.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "media/ops/media_files.h"
#include "media/ops/media_tool.h"
#include "media/ops/video_gates.h"
#include "media/ops/video_tools.h"
#include "media/video/native_video_plan.h"
#include "media/video/native_video_prompt.h"
#include "media/video/shot_directives.h"
#include "media/video/moving_preview.h"
#include "media/video/video_engines.h"
#include "media/video/video_request.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// Where the job is polled: always a path on the runtime's own loopback address. An absolute
// address the runtime answers keeps only its path, so a runtime's answer can never point the node
// at another host.
std::string poll_path_of(const json& accepted, const std::string& id) {
  std::string given;
  if (auto p = accepted.find("poll_url"); p != accepted.end() && p->is_string())
    given = p->get<std::string>();
  if (given.empty()) return "/sdcpp/v1/jobs/" + id;
  const std::string lower = text::ascii_lower(given);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    const size_t host = given.find("//") + 2;
    const size_t slash = given.find('/', host);
    return slash == std::string::npos ? "/" : given.substr(slash);
  }
  return given.starts_with("/") ? given : "/" + given;
}

std::string failure_text(const json& answer) {
  if (auto e = answer.find("error"); e != answer.end()) {
    if (e->is_object())
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
    if (e->is_string()) return e->get<std::string>();
  }
  if (auto m = answer.find("message"); m != answer.end() && m->is_string()) return m->get<std::string>();
  return "native Stable Diffusion video generation failed";
}

// Why a request cannot go to the runtime at all, or nothing: no prompt, a model file known to decode
// as blank video, or no HTTP client.
std::optional<std::string> native_video_refusal(const server::AppState& state, const std::string& prompt,
                                                const std::string& model_name) {
  if (prompt.empty()) return "prompt is required";
  const std::string lower_model = text::ascii_lower(model_name);
  if (lower_model.find("wan2.2") != std::string::npos && lower_model.find("i2v") != std::string::npos &&
      lower_model.find("14b") != std::string::npos && lower_model.find("fp8_scaled") != std::string::npos &&
      lower_model.ends_with(".safetensors"))
    return "The selected Wan 2.2 I2V A14B fp8-scaled safetensors are not compatible with Sivo' native sd-server "
           "and "
           "can decode as blank video. Pull or select the native Q8 GGUF dual-expert pack instead.";
  if (!state.http_client) return "Native Stable Diffusion video request failed: no HTTP client";
  return std::nullopt;
}

// The request's frames as the runtime takes them, and whether the first continues an earlier clip.
struct NativeVideoFrames {
  std::optional<MediaImageInput> first, last;
  std::optional<std::string> previous_clip;
  bool continuity_used = false;
};

// The first frame: the one named, else the last sharp frame of the clip this one continues; then
// the last frame named.
asio::awaitable<Result<NativeVideoFrames>> read_native_video_frames(server::AppState& state, const json& request,
                                                                    const MediaFolderRoots& roots) {
  NativeVideoFrames frames;
  std::optional<std::string> first_reference = requested_first_frame(request);
  frames.previous_clip = requested_previous_clip(request);
  if (!first_reference && frames.previous_clip) {
    auto frame = co_await extract_video_continuity_frame(state, *frames.previous_clip);
    if (!frame) co_return fail(frame.error().message);
    first_reference = *frame;
    frames.continuity_used = true;
  }
  auto first_frame = co_await server::run_blocking_work(
      state, [&] { return read_media_image_base64("First/reference frame", first_reference, roots); });
  if (!first_frame) co_return fail(first_frame.error().message);
  auto last_frame = co_await server::run_blocking_work(
      state, [&] { return read_media_image_base64("Last frame", requested_last_frame(request), roots); });
  if (!last_frame) co_return fail(last_frame.error().message);
  frames.first = std::move(*first_frame);
  frames.last = std::move(*last_frame);
  co_return frames;
}

void log_native_video_request(const NativeVideoPlan& plan, const std::string& model_name,
                              const NativeVideoFrames& frames) {
  log::out(fmt::format(
      "[Sivo] native video request: model={} profile={} requested={}x{} effective={}x{} frames={} steps={} "
      "high_noise_steps={} low_noise_steps={} cfg={:.2f} flow_shift={} reference={} last_frame={} "
      "latent_upscale={}",
      model_name.empty() ? "auto" : model_name, plan.model_profile, plan.requested_width,
      plan.requested_height, plan.width, plan.height, plan.frames, plan.steps, plan.high_noise_steps,
      plan.low_noise_steps, plan.cfg,
      plan.flow_shift_used ? fmt::format("{:.2f}", plan.flow_shift) : std::string("default"),
      frames.first.has_value(), frames.last.has_value(), plan.latent_upscale_enabled));
}

// A job the runtime accepted: its id and where it is polled.
struct NativeVideoJob {
  std::string id, poll;
};

asio::awaitable<Result<NativeVideoJob>> submit_native_video_job(server::AppState& state, MediaClient& client,
                                                                const json& body) {
  auto submitted = co_await server::run_blocking_work(
      state, [&] { return client.post_json("/sdcpp/v1/vid_gen", body, std::chrono::seconds(30)); });
  if (!submitted)
    co_return fail("Native Stable Diffusion video request failed: " + submitted.error().message);
  if (const int status = submitted->head.status; status != 202) {
    // The status as its status line names it: the number and, when it has one, its phrase.
    const std::string_view reason = http_reason_phrase(status);
    co_return fail(fmt::format("Native Stable Diffusion video request was rejected with HTTP {}{}{}: {}", status,
                               reason.empty() ? "" : " ", reason, text::utf8_prefix_chars(submitted->body, 1200)));
  }
  auto accepted = parse_json(submitted->body);
  if (!accepted) co_return fail("Native video job returned invalid JSON: " + accepted.error().message);
  // JSON that is not an object names no job.
  const auto id_it = accepted->is_object() ? accepted->find("id") : accepted->end();
  if (id_it == accepted->end() || !id_it->is_string()) co_return fail("Native video job returned no id");
  NativeVideoJob job;
  job.id = id_it->get<std::string>();
  job.poll = poll_path_of(*accepted, job.id);
  co_return job;
}

// The seconds the job may run: the request's, else an hour (two and a half for dual experts), held
// between the settings' floor and two hours (three for dual experts).
uint64_t native_video_limit_seconds(const json& request, bool dual, const Env& env) {
  const double asked = request_number(request, {"timeout_seconds", "generation_timeout_seconds"})
                           .value_or(dual ? 9000.0 : 3600.0);
  const auto floor_secs = env::clamped_int(env, "SIVO_NATIVE_VIDEO_MIN_TIMEOUT_SECS", 120, 1, 120);
  return static_cast<uint64_t>(
      std::clamp(std::round(asked), static_cast<double>(floor_secs), dual ? 10800.0 : 7200.0));
}

// What polling the job needs besides the job itself: the request and its project, for previews.
struct NativeVideoPoll {
  int64_t account_id = 0;
  const json& request;
  const MediaFolderRoots& roots;
  MediaState& media;
  const std::shared_ptr<CancelToken>& cancel;
  const Env& env;
};

// The job polled until the runtime says it completed (its answer), failed or was cancelled; the
// moving previews it reports on the way are published.
asio::awaitable<Result<json>> poll_native_video_job(server::AppState& state, MediaClient& client,
                                                    const NativeVideoJob& job, uint64_t limit,
                                                    const NativeVideoPoll& with) {
  const std::string& id = job.id;
  const std::string& poll = job.poll;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  const std::chrono::milliseconds between_polls{
      env::clamped_int(with.env, "SIVO_NATIVE_VIDEO_POLL_MS", 900, 20, 900)};
  // A job this request leaves (its limit passed, its request cancelled, a poll that failed) is
  // cancelled on the runtime too, so the runtime never renders on for nobody.
  auto cancel_runtime_job = [&]() -> asio::awaitable<void> {
    co_await server::run_blocking_work(state, [&] {
      (void)client.post_json(poll + "/cancel", json::object(), std::chrono::seconds(5));
      return 0;
    });
  };
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_await cancel_runtime_job();
      co_return fail(
          fmt::format("Native Stable Diffusion video job {} did not finish within {} seconds", id, limit));
    }
    if (with.cancel && with.cancel->is_cancelled()) {
      co_await cancel_runtime_job();
      co_return fail(fmt::format("Native Stable Diffusion video job {} was cancelled", id));
    }
    auto polled =
        co_await server::run_blocking_work(state, [&] { return client.get(poll, std::chrono::seconds(15)); });
    if (!polled) {
      co_await cancel_runtime_job();
      co_return fail(fmt::format("Could not poll native video job {}: {}\n{}", id, polled.error().message,
                                 runtime_log_excerpt(with.media.runtime.config().log_file)));
    }
    if (polled->head.status < 200 || polled->head.status > 299) {
      co_await cancel_runtime_job();
      co_return fail(fmt::format("Native video job poll failed with HTTP {}: {}", polled->head.status,
                                 text::utf8_prefix_chars(polled->body, 800)));
    }
    auto parsed = parse_json(polled->body);
    if (!parsed) {
      co_await cancel_runtime_job();
      co_return fail("Native video job poll returned invalid JSON: " + parsed.error().message);
    }
    // An answer that is not an object, or a status that is not text, is one more state the job
    // is in, not a reason to stop polling.
    if (!parsed->is_object()) {
      co_await pause_for(between_polls);
      continue;
    }
    const auto status_it = parsed->find("status");
    const std::string status =
        status_it != parsed->end() && status_it->is_string() ? status_it->get<std::string>() : std::string();
    if (parsed->contains("preview"))
      co_await server::run_blocking_work(state, [&] {
        return publish_native_moving_preview(
            {*state.database, with.roots, with.media.music_project_writes, with.account_id}, with.request, *parsed,
            id);
      });
    if (status == "completed") co_return std::move(*parsed);
    if (status == "failed" || status == "cancelled") co_return fail(failure_text(*parsed));
    co_await pause_for(between_polls);
  }
}

// The delivered MP4 and its readings, or the text refusing the clip.
struct NativeVideoMade {
  std::optional<std::string> error;
  fs::path mp4;
  MediaGeometry probe;
  json identity_quality = nullptr;
  uint64_t source_bytes = 0;
};

// The runtime's AVI written, checked, re-encoded as the delivery MP4 and checked again (and by the
// identity gate when the request requires it); the AVI is removed only once the MP4 passed, and
// kept for diagnosis otherwise.
NativeVideoMade make_native_video_mp4(const std::string& bytes, const NativeVideoPlan& plan, bool identity_required,
                                      const NativeVideoWording& wording, const MediaFolderRoots& roots,
                                      const std::shared_ptr<CancelToken>& cancel, const Env& env) {
  auto folder = ensure_media_output_dir(roots);
  if (!folder) return {"Could not create media output directory: " + folder.error().message, {}, {}};
  const fs::path avi = *folder / make_unique_file_name("sivo_native_video", "avi");
  if (auto refused = write_native_avi(avi, bytes)) return {std::move(*refused), {}, {}};
  std::error_code ec;
  const uint64_t source_bytes = fs::file_size(avi, ec);
  if (auto problem = validate_video_frames(avi, env))
    return {fmt::format("Native WAN completed but its decoded frames were invalid: {}. The source AVI was kept "
                        "for diagnostics at '{}' ({} bytes)",
                        *problem, avi.string(), ec ? 0 : source_bytes),
            {},
            {}};
  const fs::path mp4 = *folder / make_unique_file_name("sivo_native_video", "mp4");
  if (auto encoded_mp4 = encode_video_mp4_normalized(avi, mp4, plan.delivery, env); !encoded_mp4)
    return {fmt::format("{}. The valid source AVI was kept for diagnostics at '{}'", encoded_mp4.error().message,
                        avi.string()),
            {},
            {}};
  if (auto problem = validate_video_frames(mp4, env)) {
    fs::remove(mp4, ec);
    return {fmt::format("Native WAN produced valid source frames, but MP4 validation failed: {}. The source AVI "
                        "was kept for diagnostics at '{}'",
                        *problem, avi.string()),
            {},
            {}};
  }
  auto probe = probe_media_with_ffprobe(mp4, env);
  if (!probe)
    return {fmt::format("Native MP4 could not be probed after encoding: {}. The source AVI was kept at '{}'",
                        probe.error().message, avi.string()),
            {},
            {}};
  json identity_quality = nullptr;
  if (identity_required) {
    if (!wording.identity_reference)
      return {"Identity quality gate was requested without an identity reference", {}, {}};
    auto gate = run_reference_identity_gate(mp4, *wording.identity_reference, roots, cancel, env);
    if (!gate)
      return {fmt::format("{}. The native source AVI was also kept at '{}'", gate.error().message, avi.string()),
              {},
              {}};
    identity_quality = std::move(*gate);
  }
  fs::remove(avi, ec);
  return {std::nullopt, mp4, *probe, std::move(identity_quality), source_bytes};
}

// The model the runtime says it has loaded, when it answers its options in time with JSON.
asio::awaitable<std::optional<std::string>> reported_native_model(server::AppState& state, MediaClient& client) {
  auto options = co_await server::run_blocking_work(
      state, [&] { return client.get("/sdapi/v1/options", std::chrono::seconds(2)); });
  co_return options ? runtime_reported_model(options->body) : std::nullopt;
}

// What the request asked of identity, the shot and continuity, and what of it was used and checked.
json native_video_request_config(const NativeVideoPlan& plan, const NativeVideoWording& wording,
                                 const NativeVideoFrames& frames, bool identity_required,
                                 const NativeVideoMade& made) {
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
  auto path_or_null = [](const std::optional<MediaImageInput>& f) { return f ? json(f->path.string()) : json(nullptr); };
  const NativeVideoDirectives& d = wording.directives;
  return json{{"identity_reference_path", text_or_null(wording.identity_reference)},
              {"identity_lock", wording.identity_lock},
              {"identity_conditioning_mode", wording.identity_conditioning_mode},
              {"identity_reference_injected", wording.identity_reference_injected},
              {"identity_verified", identity_required && made.identity_quality.is_object()},
              {"identity_verification_required", identity_required},
              {"identity_quality", made.identity_quality},
              {"camera_directive", text_or_null(d.camera)},
              {"motion_directive", text_or_null(d.motion)},
              {"physics_directive", text_or_null(d.physics)},
              {"scene_directive", text_or_null(d.scene)},
              {"audio_directive", text_or_null(d.audio)},
              {"native_audio_requested", plan.ltx23 && d.audio.has_value()},
              {"previous_clip_path", text_or_null(frames.previous_clip)},
              {"continuity_reference_used", frames.continuity_used},
              {"first_frame_path", path_or_null(frames.first)},
              {"last_frame_path", path_or_null(frames.last)}};
}

}  // namespace

asio::awaitable<Result<json>> generate_native_video(server::AppState& state, int64_t account_id, const json& request,
                                                    const std::string& raw_prompt,
                                                    const std::optional<std::string>& model,
                                                    std::shared_ptr<CancelToken> cancel) {
  const std::string prompt(text::trim(raw_prompt));
  const std::string model_name = model.value_or("");
  if (auto refusal = native_video_refusal(state, prompt, model_name)) co_return fail(*refusal);

  const ModelDirs dirs = media_model_dirs(state);
  const NativeVideoPlan plan = native_video_plan(request, model_name, dirs);
  const MediaFolderRoots roots = media_roots(state);
  Result<NativeVideoFrames> read = co_await read_native_video_frames(state, request, roots);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const NativeVideoFrames& frames = *read;
  const std::optional<std::string> identity_text = requested_identity_reference(request);
  const std::optional<fs::path> identity_path =
      identity_text ? resolve_media_file_path(*identity_text, roots) : std::nullopt;
  const std::optional<fs::path> first_path =
      frames.first ? std::optional<fs::path>(frames.first->path) : std::nullopt;
  const NativeVideoWording wording = native_video_wording(request, prompt, plan.ltx23, identity_path, first_path);
  auto frame_text = [](const std::optional<MediaImageInput>& f) {
    return f ? std::optional<std::string>(f->base64) : std::nullopt;
  };
  const json body = native_video_request_body(plan, wording.prompt, frame_text(frames.first),
                                              frame_text(frames.last), wording.negative_prompt);
  log_native_video_request(plan, model_name, frames);

  MediaState& media = media_state(state);
  MediaClient client(*state.http_client, media.runtime.port());
  Result<NativeVideoJob> job = co_await submit_native_video_job(state, client, body);
  if (!job) co_return std::unexpected(std::move(job.error()));
  const LayeredEnv env = media_env(state);
  const uint64_t limit = native_video_limit_seconds(request, plan.dual_expert, env);
  const NativeVideoPoll polling{account_id, request, roots, media, cancel, env};
  Result<json> answer = co_await poll_native_video_job(state, client, *job, limit, polling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  Result<NativeVideoSource> source = native_video_source(*answer);
  if (!source) co_return std::unexpected(std::move(source.error()));
  // The identity gate runs only when the request asks for it with a JSON true.
  const auto gate_it = request.find("identity_quality_gate");
  const bool identity_required = gate_it != request.end() && gate_it->is_boolean() && gate_it->get<bool>();
  NativeVideoMade made = co_await server::run_blocking_work(state, [&] {
    return make_native_video_mp4(source->bytes, plan, identity_required, wording, roots, cancel, env);
  });
  if (made.error) co_return fail(*made.error);

  const std::optional<std::string> reported = co_await reported_native_model(state, client);
  json done = native_video_result(plan, made.mp4, made.probe, model_name, reported, source->container,
                                  frames.first.has_value(), frames.last.has_value());
  log::out(fmt::format("[Sivo] native video validated: path={} source_bytes={} canvas={}x{} frames={} fps={:.3f} "
                       "duration={:.3f}s",
                       made.mp4.string(), made.source_bytes, done["width"].get<uint32_t>(),
                       done["height"].get<uint32_t>(), done["frames"].get<long>(), done["fps"].get<double>(),
                       done["duration_seconds"].get<double>()));
  done["config"].update(native_video_request_config(plan, wording, frames, identity_required, made));
  co_return done;
}

}  // namespace sivo::media
