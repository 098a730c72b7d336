#include "media/image/image_edit.h"

#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "media/image/image_job.h"
#include "media/image/image_plan.h"
#include "media/image/media_request.h"
#include "media/image/media_state.h"
#include "media/image/native_txt2img.h"
#include "media/image/vram_swap.h"
#include "media/ops/image_bytes.h"
#include "media/ops/media_files.h"
#include "media/ops/video_gates.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/python_async.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kNlEditFailed =
    "Natural-language edit could not complete; try describing the target more specifically or provide a mask.";

std::string lower_trimmed_string(const json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return text::ascii_lower(text::trim(it->get<std::string>()));
}

std::string trimmed_string(const json& body, std::string_view key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : "";
}

// The first of instruction, nl_edit, edit_instruction that is present decides; trimmed.
std::string instruction_of(const json& body) {
  for (const char* key : {"instruction", "nl_edit", "edit_instruction"})
    if (auto it = body.find(key); it != body.end())
      return it->is_string() ? std::string(text::trim(it->get<std::string>())) : "";
  return "";
}

asio::awaitable<json> save_road(server::AppState& state, const json& body, const MediaOutputPlace& place) {
  const auto payload = data_url_payload(body, {"image_data", "image_data_url"});
  if (!payload) co_return error_object("image_data required for save");
  auto bytes = base64_decode(*payload);
  if (!bytes) co_return error_object("Saved image data was not valid base64: " + bytes.error().message);
  if (!bytes->starts_with(kPngSignature)) co_return error_object("Saved Image Studio data must be a valid PNG");
  auto saved = co_await server::run_blocking_work(state, [&]() -> Result<fs::path> {
    auto folder = ensure_media_output_place(place);
    if (!folder) return std::unexpected(Error{"Could not create media output directory: " + folder.error().message});
    const fs::path output = *folder / make_unique_file_name("sivo_image_saved", "png");
    if (auto written = write_new_file_or_reason(output, *bytes); !written)
      return std::unexpected(Error{"Could not save Image Studio output: " + written.error()});
    return output;
  });
  if (!saved) co_return error_object(saved.error().message);
  co_return json{{"ok", true},
                 {"status", "done"},
                 {"engine", "image_studio_native_save"},
                 {"path", saved->string()},
                 {"url", place.url_prefix + saved->filename().string()},
                 {"message", "Saved to the Sivo media gallery"}};
}

// The edit script of ours on the picture; it writes the PNG at the output path. The file is read
// as the picture its header declares, and the script hands ffmpeg that format alone, so a
// playlist or a concat list under a picture's name never makes ffmpeg open other files.
asio::awaitable<json> natural_language_road(server::AppState& state, const fs::path& source,
                                            const std::string& instruction, const MediaOutputPlace& place) {
  const fs::path script = media_scripts_dir() / "sivora_nl_edit.py";
  if (auto why = unsafe_program_reason(script)) {
    log::err("[Sivo] natural-language edit script refused: " + *why);
    co_return error_object(std::string(kNlEditFailed));
  }
  auto format = co_await server::run_blocking_work(state, [&]() -> Result<std::string_view> {
    auto head = read_file_head(source, kImageHeaderBytes);
    if (!head) return std::unexpected(Error{head.error()});
    if (auto header = checked_image_header(*head); !header) return std::unexpected(header.error());
    auto demuxer = image_demuxer_name(*head);
    if (!demuxer) return std::unexpected(Error{"the picture is not PNG, JPEG, GIF, BMP or WebP"});
    return *demuxer;
  });
  if (!format) co_return error_object("Could not read source image: " + format.error().message);
  auto folder = co_await server::run_blocking_work(state, [&] { return ensure_media_output_place(place); });
  if (!folder) co_return error_object(std::string(kNlEditFailed));
  const fs::path output = *folder / make_unique_file_name("sivo_nledit", "png");
  PythonRunOptions options;
  options.time_limit = std::chrono::seconds(600);
  // The scripts folder is the source tree's own: the run leaves no compiled copies there.
  options.extra_env["PYTHONDONTWRITEBYTECODE"] = "1";
  std::vector<std::string> args{script.string(), source.string(), instruction, output.string(),
                                std::string(*format)};
  const LayeredEnv env = media_env(state);
  asio::awaitable<PythonRunOutcome> run =
      server::run_python_async(state.blocking_pool, std::move(args), std::move(options), env);
  const PythonRunOutcome outcome = co_await std::move(run);
  const auto* finished = std::get_if<PythonRunOutput>(&outcome);
  std::error_code ec;
  if (!finished || !finished->success || !fs::is_regular_file(output, ec)) {
    log::err("[Sivo] natural-language edit failed: " + describe_python_run_error(outcome));
    co_return error_object(std::string(kNlEditFailed));
  }
  co_return json{{"ok", true},
                 {"status", "done"},
                 {"engine", "sivo_nl_edit"},
                 {"instruction", instruction},
                 {"path", output.string()},
                 {"url", place.url_prefix + output.filename().string()}};
}

// What the native render step needs, kept alive by the road for the swap's whole run.
struct NativeEdit {
  fs::path source;
  std::string prompt;
  ImagePlan plan;
  double strength = 0.45;
  std::optional<std::string> mask_base64;
  MediaOutputPlace place;
};

asio::awaitable<Result<json>> render_native_edit(server::AppState& state, const NativeEdit& edit) {
  auto bytes = co_await server::run_blocking_work(state, [&] { return read_file_or_reason(edit.source); });
  if (!bytes) co_return std::unexpected(Error{"Could not read source image: " + bytes.error()});
  if (auto header = checked_image_header(*bytes); !header)
    co_return std::unexpected(Error{"Could not read source image: " + header.error().message});
  NativeInit init{base64_encode(*bytes), edit.strength, edit.mask_base64, edit.place};
  NativeOutcome outcome = co_await run_native_render(state, edit.plan, edit.prompt, std::move(init));
  if (std::holds_alternative<RuntimeUnavailable>(outcome))
    co_return std::unexpected(Error{describe_native_media_runtime(state, "image")});
  if (auto* failed = std::get_if<std::string>(&outcome))
    co_return std::unexpected(Error{"Native Stable Diffusion image edit failed: " + *failed});
  co_return std::get<json>(std::move(outcome));
}

asio::awaitable<json> native_road(server::AppState& state, const ImageEditRequest& request,
                                  const std::string& action, const fs::path& source, const std::string& asked) {
  const json& body = request.body;
  auto edit = std::make_shared<NativeEdit>();
  edit->source = source;
  const int64_t account = request.account_id;
  edit->place = media_output_place(media_roots(state), account);
  // The prompt does not depend on the plan; only the plain edit's strength does.
  edit->prompt = text::trim(asked).empty() ? edit_defaults_for(action, 0).prompt : asked;
  auto planning = [&] {
    return resolve_comfyui_image_settings(image_plan_sources(state, account), body, edit->prompt, "sivo_edit");
  };
  edit->plan = co_await server::run_blocking_work(state, planning);
  const EditDefaults defaults = edit_defaults_for(action, edit->plan.denoise_strength);
  edit->strength = resolve_native_reference_strength(body, defaults.strength);
  if (const auto mask = mask_payload(body)) {
    auto mask_bytes = decode_image_base64(*mask);
    if (!mask_bytes || !checked_image_header(*mask_bytes))
      co_return error_object("The inpaint mask is not a readable image.");
    edit->mask_base64 = base64_encode(*mask_bytes);
  }
  auto model = resolve_native_image_model(body, media_model_dirs(state));
  if (!model) co_return error_object(model.error().message);
  const MediaRequestFrame frame = media_request_frame("image", account, "image_edit", body);
  SwapRequest swap = media_swap_request(state, frame, *model, request.cancel);
  RenderStep render = [&state, edit]() -> asio::awaitable<Result<json>> {
    co_return co_await render_native_edit(state, *edit);
  };
  SwapOutcome swapped = co_await run_with_vram_swap(state, std::move(swap), std::move(render));
  json result = media_swap_answer(std::move(swapped));
  if (result.contains("config") && result["config"].is_object()) {
    native_image_model_config(result, *model);
    json& config = result["config"];
    for (const char* key : {"device_policy_tier", "device_tier"})
      if (auto tier = body.find(key); tier != body.end()) {
        if (tier->is_string() && !text::trim(tier->get<std::string>()).empty())
          config["device_policy_tier"] = std::string(text::trim(tier->get<std::string>()));
        break;
      }
  }
  co_return result;
}

asio::awaitable<json> image_edit_body(server::AppState& state, ImageEditRequest request) {
  const json& body = request.body;
  if (!body.is_object()) co_return error_object("image_path required");
  const std::string action = lower_trimmed_string(body, "action");
  // What an account makes from its pictures is its own: the owner's in the shared outputs, every
  // other account's in its own folder.
  const MediaFolderRoots roots = media_roots(state);
  const MediaOutputPlace place = media_output_place(roots, request.account_id);
  if (action == "save") co_return co_await save_road(state, body, place);
  const std::string image_path = trimmed_string(body, "image_path");
  if (image_path.empty()) co_return error_object("image_path required");
  const auto prompt_it = body.find("prompt");
  const std::string prompt = prompt_it != body.end() && prompt_it->is_string() ? prompt_it->get<std::string>() : "";
  const int64_t account = request.account_id;
  const auto source = co_await server::run_blocking_work(
      state, [&] { return resolve_account_media_file_path(image_path, roots, account); });
  const std::string instruction = instruction_of(body);
  if (!instruction.empty() && !mask_payload(body) && source)
    co_return co_await natural_language_road(state, *source, instruction, place);
  if (!source) co_return error_object("image_path must be an existing file inside the Sivo media output/upload folder");
  // (Named first: g++ 12 destroys a temporary of a co_await expression twice.)
  const std::string native_action = action.empty() ? "edit" : action;
  co_return co_await native_road(state, request, native_action, *source, prompt);
}

}  // namespace

std::optional<std::string> data_url_payload(const json& body, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) continue;
    std::string_view value = text::trim(it->get_ref<const std::string&>());
    if (const size_t comma = value.find(','); comma != std::string_view::npos) {
      std::string_view head = value.substr(0, comma);
      while (!head.empty() && text::trim(head.substr(0, 1)).empty()) head.remove_prefix(1);
      if (head.starts_with("data:")) value = value.substr(comma + 1);
    }
    const std::string_view payload = text::trim(value);
    if (payload.empty()) return std::nullopt;
    return std::string(payload);
  }
  return std::nullopt;
}

std::optional<std::string> mask_payload(const json& body) {
  return data_url_payload(body, {"mask_data", "mask_data_url", "mask_image", "mask"});
}

EditDefaults edit_defaults_for(std::string_view action, double plan_strength) {
  if (action == "upscale")
    return {"upscale and enhance this image with crisp detail while preserving the same composition", 0.2};
  if (action == "style") return {"apply a polished artistic style while preserving the subject and composition", 0.55};
  if (action == "inpaint") return {"fill the masked region seamlessly so it matches the surrounding image", 0.85};
  return {"refine and enhance this image while keeping the same subject and composition", plan_strength};
}

asio::awaitable<json> run_image_edit(server::AppState& state, ImageEditRequest request) {
  auto running = run_media_request_detached(state, "image", std::move(request), image_edit_body);
  co_return co_await std::move(running);
}

}  // namespace sivo::media
