#include "media/video/video_job.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>

#include "core/json.h"
#include "core/log.h"
#include "core/pause_for.h"
#include "core/text.h"
#include "core/time.h"
#include "media/image/image_job.h"
#include "media/image/media_request.h"
#include "media/ops/account_media.h"
#include "media/image/media_state.h"
#include "media/image/vram_swap.h"
#include "media/jobs/artifact_check.h"
#include "media/ops/media_files.h"
#include "media/ops/video_gates.h"
#include "media/ops/video_tools.h"
#include "media/video/native_video_plan.h"
#include "media/video/video_engines.h"
#include "media/video/video_request.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kUnknownEngine =
    "Unknown video engine '{}'. Use 'wan22_animate' for character-image plus driving-video performance "
    "identity, "
    "'native_neural' for a dedicated local Wan/LTX model, 'mobilewan' for the fixed public MobileWan T2V "
    "sampler, "
    "'mini_sd_video' for low-memory SD frame synthesis, or 'sd_keyframe_motion' for photo motion.";

// The engine and the model the media runtime must hold for it, or the refusal.
struct ResolvedVideo {
  std::string engine;
  VideoFamily family = VideoFamily::native_neural;
  std::string model_request;  // empty: the runtime's own image model
};

Result<ResolvedVideo> resolve_video_request(const json& body, const ModelDirs& dirs) {
  ResolvedVideo r;
  r.engine = requested_video_engine(body);
  const auto family = video_engine_family(r.engine);
  if (!family) return std::unexpected(Error{fmt::format(fmt::runtime(kUnknownEngine), r.engine)});
  r.family = *family;
  switch (r.family) {
    case VideoFamily::mobilewan:
    case VideoFamily::standin:
    case VideoFamily::wan_animate:
      r.model_request = std::string(kExternalMediaRuntime);
      return r;
    case VideoFamily::mini_sd:
    case VideoFamily::keyframe_motion:
      return r;
    case VideoFamily::native_neural:
      break;
  }
  std::string name;
  for (const char* key : {"native_model", "video_model"})
    if (auto it = body.find(key); it != body.end()) {
      if (it->is_string()) name = std::string(text::trim(it->get<std::string>()));
      break;
    }
  if (!name.empty()) {
    if (fs::path(name).filename().string() != name || name.find('\\') != std::string::npos || name == "..")
      return std::unexpected(
          Error{"native_model must be an installed model filename, not a filesystem path"});
    if (!classify_native_video_model_file(name))
      return std::unexpected(
          Error{fmt::format("'{}' is not a supported native Wan/LTX video generation model", name)});
    if (!find_media_model_by_name(dirs, name))
      return std::unexpected(Error{
          fmt::format("The selected native video model '{}' is not installed in Sivo media storage", name)});
    r.model_request = name;
    return r;
  }
  if (auto found = find_native_video_model_file(dirs)) {
    r.model_request = *found;
    return r;
  }
  return std::unexpected(
      Error{"Native neural video needs an installed Wan or LTX model pack. No compatible native video model "
            "was found; "
            "install the built-in video pack, choose mini_sd_video to synthesise motion with the installed "
            "image model, "
            "or choose sd_keyframe_motion for photo motion."});
}

bool is_transport_failure(std::string_view error) {
  const std::string lower = text::ascii_lower(error);
  for (const char* phrase : {"connection refused", "error sending request", "failed to connect",
                             "connection reset", "connection closed", "timed out", "timeout"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

// Waits for the engine's file to be a real, settled video: present, more than 11 bytes, an MP4 or
// WebM header, and settled (two polls in a row see one size). The error is the last reason.
asio::awaitable<Result<uint64_t>> wait_for_video_artifact(server::AppState& state, const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string reason = path.string() + " does not exist yet";
  for (;;) {
    struct Look {
      std::optional<uint64_t> size;
      std::string reason;
      bool stop = false;
    };
    Look look = co_await server::run_blocking_work(state, [&]() -> Look {
      std::error_code ec;
      const auto status = fs::status(path, ec);
      if (ec || !fs::exists(status)) return {std::nullopt, path.string() + " does not exist yet"};
      if (fs::is_directory(status)) return {std::nullopt, "path exists but is not a file"};
      const uint64_t size = fs::file_size(path, ec);
      if (ec) return {std::nullopt, ec.message()};
      if (size <= 11) return {std::nullopt, fmt::format("file exists but is only {} bytes", size)};
      std::ifstream in(path, std::ios::binary);
      if (!in)
        return {std::nullopt, fmt::format("Could not open native video output '{}'", path.string()), true};
      std::string head(12, '\0');
      if (!in.read(head.data(), 12)) return {std::nullopt, "could not read video header: short read"};
      if (!is_video_container_header(head))
        return {std::nullopt, "file exists but is not a recognized mp4/webm container"};
      return {size, ""};
    });
    if (look.stop) co_return std::unexpected(Error{look.reason});
    if (look.size) {
      // Settled: two polls in a row (250 ms apart, at most 30 s) see the same size above zero; a
      // settle that runs out of time is accepted, one that cannot read the file ends the check.
      const std::optional<std::string> unsettled = co_await server::run_blocking_work(state, [&] {
        return wait_for_file_to_settle(path, std::chrono::milliseconds(250), std::chrono::seconds(30), 2,
                                       SystemClock::instance());
      });
      if (unsettled) co_return std::unexpected(Error{*unsettled});
      std::error_code ec;
      const uint64_t last = fs::file_size(path, ec);
      if (ec)
        co_return std::unexpected(Error{
            fmt::format("Could not inspect native video output '{}': {}", path.string(), ec.message())});
      if (last > 11) co_return last;
      reason = fmt::format("file shrank to {} bytes", last);
    } else {
      reason = look.reason;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(Error{fmt::format(
          "Native video video completed but no valid mp4/webm landed at {}: {}", path.string(), reason)});
    co_await pause_for(std::chrono::milliseconds(250));
  }
}

using Progress = std::function<asio::awaitable<void>(MediaJobStatus, double, std::string)>;

asio::awaitable<Result<json>> run_engine(server::AppState& state, int64_t account_id, const ResolvedVideo& video,
                                         const json& body, const std::string& prompt,
                                         std::shared_ptr<CancelToken> cancel) {
  switch (video.family) {
    case VideoFamily::keyframe_motion:
      co_return co_await render_keyframe_motion_video(state, body, prompt);
    case VideoFamily::mini_sd:
      co_return co_await run_mini_sd_video(state, body, prompt);
    case VideoFamily::native_neural:
      co_return co_await generate_native_video(state, account_id, body, prompt, video.model_request,
                                              std::move(cancel));
    case VideoFamily::mobilewan:
      co_return co_await generate_mobilewan_video(state, body, prompt, std::move(cancel));
    case VideoFamily::standin:
      co_return co_await generate_standin_video(state, body, prompt, std::move(cancel));
    case VideoFamily::wan_animate:
      co_return co_await generate_wan_animate_video(state, body, prompt, std::move(cancel));
  }
  co_return std::unexpected(Error{fmt::format("Unknown video engine '{}'", video.engine)});
}

// The generation step inside the swap: the engine runs, and its file must be a real video before
// anything is published.
// The contact-sheet proof beside the clip and the inspection of what it shows, added to the
// engine's result. A proof that cannot be drawn only says why; an inspection that does not run or
// answer is skipped; an inspection that fails the clip is the job's error (the file stays).
// Blocking.
std::optional<std::string> add_proof_and_inspection(json& made, const fs::path& video,
                                                    const std::string& prompt, const Env& env,
                                                    const std::shared_ptr<CancelToken>& cancel) {
  constexpr std::chrono::seconds kLimit{180};
  std::error_code ec;
  if (!fs::is_regular_file(video, ec)) return std::nullopt;
  const fs::path scripts = media_scripts_dir();
  const fs::path proof_script = scripts / "sivora_media_proof.py";
  const std::string sheet = video.string() + ".proof.png";
  if (!fs::is_regular_file(proof_script, ec)) {
    made["proof_sheet_error"] = "proof script missing";
  } else {
    auto drawn = run_media_script(
        proof_script,
        {"video", video.string(), "--out", sheet, "--label", text::utf8_prefix_chars(prompt, 120)}, kLimit,
        {}, env, cancel);
    if (!drawn || drawn->timed_out)
      made["proof_sheet_error"] = "proof sheet timed out";
    else if (drawn->exit_code == 0 && fs::is_regular_file(sheet, ec))
      made["proof_sheet"] = sheet;
    else
      made["proof_sheet_error"] = text::utf8_prefix_chars(text::lossy_utf8(drawn->err), 200);
  }
  const fs::path check_script = scripts / "sivora_video_check.py";
  if (!fs::is_regular_file(check_script, ec)) return std::nullopt;
  std::vector<std::string> args{video.string()};
  if (const std::string wanted(text::trim(prompt)); !wanted.empty())
    args.insert(args.end(), {"--prompt", wanted});
  auto checked = run_media_script(check_script, std::move(args), kLimit, {}, env, cancel);
  if (!checked || checked->timed_out) return std::nullopt;
  const std::string out = text::lossy_utf8(checked->out);
  const size_t open = out.find('{');
  const size_t close = out.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  auto report = parse_json(std::string_view(out).substr(open, close - open + 1));
  if (!report) return std::nullopt;
  made["content_check"] = *report;
  if (report->is_object() && report->value("passed", json()) == json(false)) {
    const auto reason = report->find("reason");
    if (reason != report->end() && reason->is_string())
      return "Generated video rejected by inspection: " + reason->get<std::string>();
    return "The generated video failed inspection.";
  }
  return std::nullopt;
}

asio::awaitable<Result<json>> run_native_video_job(server::AppState& state, int64_t account_id,
                                                   const ResolvedVideo& video, const json& body,
                                                   const Progress& progress,
                                                   std::shared_ptr<CancelToken> cancel) {
  const std::string prompt =
      body.contains("prompt") && body["prompt"].is_string() ? body["prompt"].get<std::string>() : "";
  co_await progress(MediaJobStatus::generating, 0.45, "Generating and encoding the native video");
  Result<json> made = co_await run_engine(state, account_id, video, body, prompt, std::move(cancel));
  if (!made) {
    // A transport failure is the media runtime's to explain; the external engines never reach it.
    const bool external = video.family == VideoFamily::mobilewan || video.family == VideoFamily::standin ||
                          video.family == VideoFamily::wan_animate;
    if (!external && is_transport_failure(made.error().message))
      co_return std::unexpected(
          Error{made.error().message + " " + describe_native_media_runtime(state, "video")});
    co_return std::unexpected(made.error());
  }
  if (auto e = made->find("error"); e != made->end() && e->is_string())
    co_return std::unexpected(Error{e->get<std::string>()});
  co_await progress(MediaJobStatus::verifying, 0.9, "Validating the exact native video artifact");
  const auto path = media_result_file_path(*made, media_roots(state));
  if (!path)
    co_return std::unexpected(
        Error{"Video generation returned no local output file to validate before unloading the media "
              "runtime. Response: " +
              std::string(text::utf8_prefix_chars(dump_json(*made), 600))});
  auto size = co_await wait_for_video_artifact(state, *path);
  if (!size) co_return std::unexpected(size.error());
  const LayeredEnv env = media_env(state);
  auto problem = co_await server::run_blocking_work(state, [&] { return validate_video_frames(*path, env); });
  if (problem) {
    co_await server::run_blocking_work(state, [&] {
      std::error_code ec;
      return fs::remove(*path, ec);
    });
    co_return std::unexpected(Error{fmt::format(
        "Native video artifact validation rejected '{}': {}. The invalid published artifact was removed",
        path->string(), *problem)});
  }
  log::out(fmt::format("[Sivo] native video saved: path={} size={} bytes", path->string(), *size));
  auto inspecting = [&, video_path = *path] {
    return add_proof_and_inspection(*made, video_path, prompt, env, cancel);
  };
  std::optional<std::string> rejected = co_await server::run_blocking_work(state, inspecting);
  if (rejected) co_return std::unexpected(Error{*rejected});
  co_return made;
}

asio::awaitable<json> video_request_body(server::AppState& state, VideoRequest request) {
  const json& body = request.body;
  const auto prompt = body.is_object() ? body.find("prompt") : body.end();
  if (prompt == body.end() || !prompt->is_string() ||
      text::trim(prompt->get_ref<const std::string&>()).empty())
    co_return error_object("prompt is required");
  // The pictures and clips the request names are its account's own, and what is made from one
  // of them is that account's.
  const MediaFolderRoots roots = media_roots(state);
  const Result<bool> scoped = co_await server::run_blocking_work(
      state, [&] { return scope_account_media_references(request.body, roots, request.account_id); });
  if (!scoped) co_return error_object(scoped.error().message);
  const ModelDirs dirs = media_model_dirs(state);
  auto resolved = resolve_video_request(body, dirs);
  MediaRequestFrame frame = media_request_frame("video", request.account_id, request.origin, body);
  if (resolved) frame.engine = resolved->engine;
  auto admitted = co_await admit_media_request(state, frame);
  if (auto* answer = std::get_if<json>(&admitted)) co_return std::move(*answer);
  MediaJobRecord job = std::get<MediaJobRecord>(std::move(admitted));
  const int64_t account = request.account_id;
  Progress progress = [&state, &job, account](MediaJobStatus status, double value,
                                              std::string phase) -> asio::awaitable<void> {
    co_await record_media_job_progress(state, account, job, status, value, std::move(phase));
  };
  co_await progress(MediaJobStatus::preparing, 0.12, "Preparing the native video request");
  // An engine or model the node cannot run is the generation's failure: the admitted job says so.
  if (!resolved) co_return co_await bind_media_result(state, job, account, error_object(resolved.error().message));

  SwapRequest swap = media_swap_request(state, frame, resolved->model_request, request.cancel);
  const ResolvedVideo video = *resolved;
  std::shared_ptr<CancelToken> cancel = request.cancel;
  RenderStep render = [&state, account, &video, &body, &progress, cancel]() -> asio::awaitable<Result<json>> {
    co_return co_await run_native_video_job(state, account, video, body, progress, cancel);
  };
  SwapOutcome swapped = co_await run_with_vram_swap(state, std::move(swap), std::move(render));
  json result = media_swap_answer(std::move(swapped));
  if (const auto failed = result.find("error"); *scoped && (failed == result.end() || !failed->is_string())) {
    const Status kept =
        co_await server::run_blocking_work(state, [&] { return keep_result_for_account(result, roots, account); });
    if (!kept) result = error_object(kept.error().message);
  }
  co_return co_await bind_media_result(state, job, account, std::move(result));
}

}  // namespace

bool is_video_container_header(std::string_view h) {
  if (h.size() >= 4 && h.substr(0, 4) == std::string_view("\x1a\x45\xdf\xa3", 4)) return true;
  return h.size() >= 8 && h.substr(4, 4) == "ftyp";
}

asio::awaitable<json> run_video_request(server::AppState& state, VideoRequest request) {
  auto running = run_media_request_detached(state, "video", std::move(request), video_request_body);
  co_return co_await std::move(running);
}

asio::awaitable<json> generate_video_with_vram_swap(server::AppState& state, int64_t account_id, json request,
                                                    RenderLease& held,
                                                    std::shared_ptr<CancelToken> cancel) {
  const json& body = request;
  const auto prompt = body.is_object() ? body.find("prompt") : body.end();
  if (prompt == body.end() || !prompt->is_string() || text::trim(prompt->get_ref<const std::string&>()).empty())
    co_return error_object("prompt is required");
  auto resolved = resolve_video_request(body, media_model_dirs(state));
  if (!resolved) co_return error_object(resolved.error().message);
  MediaRequestFrame frame = media_request_frame("video", account_id, "music_video_take", body);
  SwapRequest swap = media_swap_request(state, frame, resolved->model_request, cancel);
  swap.held = &held;
  const ResolvedVideo video = *resolved;
  // The run reports its own progress; a take's steps are not the job's.
  Progress progress = [](MediaJobStatus, double, std::string) -> asio::awaitable<void> { co_return; };
  RenderStep render = [&state, account_id, &video, &body, &progress, cancel]() -> asio::awaitable<Result<json>> {
    co_return co_await run_native_video_job(state, account_id, video, body, progress, cancel);
  };
  SwapOutcome swapped = co_await run_with_vram_swap(state, std::move(swap), std::move(render));
  co_return media_swap_answer(std::move(swapped));
}

asio::awaitable<Result<std::string>> generate_video_for_chat(server::AppState& state, int64_t account_id,
                                                             json arguments) {
  VideoRequest request;
  request.body = arguments.is_object() ? std::move(arguments) : json::object();
  request.account_id = account_id;
  request.origin = "chat_tool";
  json answer = co_await run_video_request(state, std::move(request));
  co_return chat_media_link(answer, {"url", "video_url", "path"}, "video");
}

}  // namespace sivo::media
