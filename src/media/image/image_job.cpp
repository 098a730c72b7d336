#include "media/image/image_job.h"


#include "core/base64.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "db/settings_store.h"
#include "media/image/exact_layout.h"
#include "media/image/image_server_files.h"
#include "media/image/image_server_job.h"
#include "media/image/image_status.h"
#include "media/image/media_models.h"
#include "media/image/media_request.h"
#include "media/image/media_state.h"
#include "media/image/reference_sheet.h"
#include "media/image/native_txt2img.h"
#include "media/image/prompt_rules.h"
#include "media/image/vram_swap.h"
#include "media/jobs/artifact_check.h"
#include "media/ops/image_bytes.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/settings_json.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> preferred_media_model(server::AppState& state, int64_t account) {
  if (!state.database) return std::nullopt;
  return db::get_setting(*state.database, nullptr, account, "preferred_media_model");
}

// The member `key` as trimmed text; empty when it is absent, blank or not text.
std::string trimmed_text_member(const json& body, const char* key) {
  const auto it = body.is_object() ? body.find(key) : body.end();
  if (it == body.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

ImagePlanSources image_plan_sources(server::AppState& state, std::optional<int64_t> account) {
  ImagePlanSources sources;
  if (account && state.database) {
    RequestContext owner;
    owner.account_id = *account;
    sources.settings = server::load_setting_json_object(*state.database, &owner, "swarm_settings");
  }
  if (state.lanes)
    for (const lanes::GpuInventoryEntry& gpu : state.lanes->gpu_inventory.read()) {
      const std::string name = text::ascii_lower(gpu.name);
      if (name.find("v100") != std::string::npos || text::trim(gpu.compute_capability).starts_with("7.0")) {
        sources.legacy_gpu = true;
        break;
      }
    }
  const LayeredEnv env = media_env(state);
  sources.install = find_image_server_install_dir(env);
  sources.registry = media_state(state).workflow_registry.load(env, *state.auth.clock);
  return sources;
}

std::string native_media_runtime_text(bool runtime, bool model, bool gpu, std::string_view word, uint16_t port) {
  const std::string w(word);
  const bool vowel = !w.empty() && std::string_view("aeiou").find(w.front()) != std::string_view::npos;
  const std::string article = vowel ? "an" : "a";
  if (runtime && model)
    return "Sivo' native media runtime is installed, the " + std::string(gpu ? "GPU-capable " : "CPU fallback ") +
           "sd-server is available, and " + article + " " + w + " model is present, but sd-server is not running " +
           "on port " + std::to_string(port) +
           " yet. Start the local media runtime from Settings/Dashboard, or enable media runtime autostart.";
  if (runtime)
    return "Sivo' native media runtime is installed, but this host does not have a supported " + w +
           " model in the app models directory. I checked the device and can download the right local native "
           "SD pack in the background when you approve it. Images use the native Stable Diffusion path; video "
           "uses the device video pack when RAM allows, or SD keyframe motion on 6GB phones.";
  if (model)
    return "A local " + w +
           " model appears to be installed, but the bundled sd-server runtime is missing. Reinstall the Sivo "
           "media runtime bundle before generating media locally.";
  return "No local " + w +
         " runtime is ready. Install the Sivo sd-server runtime and a supported media model before "
         "generating locally.";
}

std::string describe_native_media_runtime(server::AppState& state, std::string_view word) {
  const MediaModelScan scan = scan_media_model_files(state);
  return native_media_runtime_text(scan.runtime_present, scan.model_present, accelerated_media_runtime_present(state),
                                   word, media_state(state).runtime.config().port);
}

Result<std::string> resolve_native_image_model(const json& body, const ModelDirs& dirs) {
  // The first of the three members that names a model counts.
  std::string name;
  for (const char* key : {"native_model", "image_model", "model_filename"})
    if (auto named = trimmed_text_member(body, key); !named.empty()) {
      name = std::move(named);
      break;
    }
  if (name.empty()) return std::string();
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    return std::unexpected(Error{"native_model must be an installed model filename, not a filesystem path"});
  if (!find_media_model_by_name(dirs, name))
    return std::unexpected(
        Error{"The selected native image model '" + name + "' is not installed in Sivo media storage"});
  return name;
}

void native_image_model_config(json& result, std::string_view model) {
  const std::string name(text::trim(model));
  if (name.empty() || !result.is_object()) return;
  const auto config = result.find("config");
  if (config == result.end() || !config->is_object()) return;
  if (auto reported = config->find("native_model");
      reported != config->end() && reported->is_string() && *reported != name)
    (*config)["native_model_runtime_reported"] = *reported;
  (*config)["native_model"] = name;
}

asio::awaitable<json> run_image_generation_job(server::AppState& state, const json& body,
                                               const std::string& prompt, const ImagePlan& plan,
                                               int64_t account) {
  constexpr std::string_view kFailedPrefix =
      "Native Stable Diffusion image generation failed before any optional media bridge was used: ";
  // Two to four references render from one contact sheet of them.
  const std::vector<std::string> references = collect_request_reference_images(body);
  const MediaFolderRoots roots = media_roots(state);
  const LayeredEnv env = media_env(state);
  auto effective = co_await server::run_blocking_work(
      state, [&] { return prepare_job_reference(references, roots, env, account); });
  if (!effective) co_return error_object(effective.error().message);
  std::optional<NativeInit> init;
  if (const std::optional<std::string> reference = *effective) {
    // Only a file of the account's own media (the owner's: the outputs or uploads folders) is ever
    // read and sent on.
    const auto path = resolve_account_media_file_path(*reference, roots, account);
    if (!path)
      co_return error_object(
          std::string(kFailedPrefix) +
          "Reference image must be an existing file inside the Sivo media output/upload folder.");
    auto bytes = co_await server::run_blocking_work(state, [&] { return read_whole_file(*path); });
    if (!bytes)
      co_return error_object(
          std::string(kFailedPrefix) +
          "Could not read reference image for native SD img2img: the file did not read to its end");
    if (auto header = checked_image_header(*bytes); !header)
      co_return error_object(std::string(kFailedPrefix) +
                             "The reference image was refused unread: " + header.error().message);
    init.emplace();
    init->image_base64 = base64_encode(*bytes);
    init->strength = resolve_native_reference_strength(body, plan.denoise_strength);
    init->place = media_output_place(roots, account);
    // A blank mask is plain image to image.
    if (auto mask = body.find("mask");
        mask != body.end() && mask->is_string() && !text::trim(mask->get_ref<const std::string&>()).empty()) {
      auto mask_bytes = decode_image_base64(mask->get<std::string>());
      if (!mask_bytes || !checked_image_header(*mask_bytes))
        co_return error_object(std::string(kFailedPrefix) + "The inpaint mask is not a readable image.");
      init->mask_base64 = base64_encode(*mask_bytes);
    }
  }
  // The studio, composition and realism clauses the image models follow, for the plan's family.
  std::string shaped =
      apply_product_shot_prompt_rules(prompt, normalize_sdxl_model_mode(plan.model_mode), init.has_value());
  NativeOutcome outcome = co_await run_native_render(state, plan, std::move(shaped), std::move(init));
  if (std::holds_alternative<RuntimeUnavailable>(outcome))
    co_return error_object(describe_native_media_runtime(state, "image"));
  if (auto* error = std::get_if<std::string>(&outcome)) {
    log::err("native sd-server image generation failed: " + *error);
    co_return error_object(
        "Native Stable Diffusion image generation failed before any optional media bridge was used: " +
        *error);
  }
  json result = std::get<json>(std::move(outcome));
  for (const char* key : {"device_policy_tier", "device_tier"}) {
    if (auto t = body.find(key);
        t != body.end() && t->is_string() && !text::trim(t->get<std::string>()).empty()) {
      result["config"]["device_policy_tier"] = std::string(text::trim(t->get<std::string>()));
      break;
    }
  }
  result["status"] = "completed";
  result["config"]["effective_engine"] = "native_sd_server";
  annotate_reference_images(result, references, *effective);
  co_return result;
}

namespace {

// The exact-layout road, when the request asks for it: the page the prompt's layout plan fills,
// rendered by the browser so that its words are exact. None sends the request on to the
// generators: no layout asked for, a reference image, a prompt that wants no words or names no
// layout, or a render that failed (logged).
asio::awaitable<std::optional<json>> exact_layout_result(server::AppState& state, const json& body,
                                                         const std::string& prompt, const ImagePlan& plan,
                                                         MediaJobRecord& job, int64_t account) {
  if (!exact_layout_requested(body)) co_return std::nullopt;
  co_await record_media_job_progress(state, account, job, MediaJobStatus::generating, 0.45,
                                     "Rendering the exact-layout image");
  if (first_request_reference_image(body) || !prompt_wants_exact_layout(prompt)) co_return std::nullopt;
  const std::optional<ExactLayoutPlan> layout = plan_exact_layout(prompt);
  if (!layout) co_return std::nullopt;
  const MediaFolderRoots roots = media_roots(state);
  const LayeredEnv env = media_env(state);
  auto rendered = co_await server::run_blocking_work(state, [&] {
    return render_exact_layout_image(prompt, *layout, plan.native.width, plan.native.height, roots, env);
  });
  if (!rendered) {
    log::err("exact layout render skipped: " + rendered.error().message);
    co_return std::nullopt;
  }
  const std::string name = rendered->filename().string();
  json config{{"width", plan.native.width},
              {"height", plan.native.height},
              {"steps", 0},
              {"cfg", 0.0},
              {"quality_tier", plan.native.quality_tier},
              {"device_profile", plan.native.device_profile},
              {"model_mode", plan.model_mode},
              {"effective_engine", "browser_layout"},
              {"workflow_profile", "exact-layout-" + (layout->kind.empty() ? std::string("layout") : layout->kind)},
              {"native_resolution_snapped", plan.native_resolution_snapped},
              {"quality_features", json::array({"exact_text", "browser_layout"})}};
  co_return json{{"status", "completed"},
                 {"filename", name},
                 {"path", rendered->string()},
                 {"url", std::string(kMediaOutputsUrlPrefix) + name},
                 {"config", std::move(config)}};
}

asio::awaitable<json> image_request_body(server::AppState& state, ImageRequest request) {
  const json& body = request.body;
  const auto prompt = body.is_object() ? body.find("prompt") : body.end();
  if (prompt == body.end() || !prompt->is_string() || prompt->get_ref<const std::string&>().empty())
    co_return error_object("prompt is required");
  const MediaRequestFrame frame = media_request_frame("image", request.account_id, request.origin, body);
  auto admitted = co_await admit_media_request(state, frame);
  if (auto* answer = std::get_if<json>(&admitted)) co_return std::move(*answer);
  MediaJobRecord job = std::get<MediaJobRecord>(std::move(admitted));
  const int64_t account = request.account_id;
  co_await record_media_job_progress(state, account, job, MediaJobStatus::preparing, 0.12,
                                     "Preparing the native image request");
  const std::string prompt_text = prompt->get<std::string>();

  // (Not one conditional expression: g++ 12 destroys a temporary of a co_await inside one twice.)
  std::optional<ImagePlan> planned = std::move(request.plan);
  if (!planned)
    planned = co_await server::run_blocking_work(state, [&] {
      return resolve_comfyui_image_settings(image_plan_sources(state, account), body, prompt_text, "sivo_img");
    });
  const ImagePlan plan = std::move(*planned);
  std::optional<json> layout = co_await exact_layout_result(state, body, prompt_text, plan, job, account);
  if (layout) co_return co_await bind_media_result(state, job, account, std::move(*layout));
  const ModelDirs dirs = media_model_dirs(state);
  json result;
  // A family only the node-graph server runs: one it has the files for, or Flux or Qwen asked by
  // name (with a reference or without their files the server's checkpoint graph draws it).
  const bool image_server = !native_only_requested(body) && (plan.flux || plan.qwen_image || plan.qwen_image_edit ||
                                                             plan.model_mode == "flux" || plan.model_mode == "qwen_image");
  if (image_server) {
    // The node-graph server renders on this machine's GPU: the same render lock and swap as a
    // native render, with the native runtime unloaded instead of loaded.
    SwapRequest swap = media_swap_request(state, frame, std::string(kExternalMediaRuntime), request.cancel);
    RenderStep render = [&state, &job, &body, &prompt_text, &plan,
                         account]() -> asio::awaitable<Result<json>> {
      co_await record_media_job_progress(state, account, job, MediaJobStatus::generating, 0.45,
                                         "Generating the image on the node-graph image server");
      json made = co_await run_image_server_job(state, body, prompt_text, plan, account);
      if (auto e = made.find("error"); e != made.end() && e->is_string())
        co_return std::unexpected(Error{e->get<std::string>()});
      co_return made;
    };
    SwapOutcome swapped = co_await run_with_vram_swap(state, std::move(swap), std::move(render));
    result = media_swap_answer(std::move(swapped));
    if (result.value("status", "") == "queued") {
      // Nothing to bind yet: the server writes its output into the media outputs folder later.
      co_await record_media_job_progress(state, account, job, MediaJobStatus::queued, 0.5,
                                         "Queued on the node-graph image server");
      co_return attach_media_job_fields(std::move(result), job);
    }
  } else if (auto model = resolve_native_image_model(body, dirs); !model) {
    result = error_object(model.error().message);
  } else {
    const std::string native_model = *model;
    // (Filled member by member: g++ 12 destroys parts of an aggregate or a temporary twice when
    // they meet a co_await in one expression.)
    SwapRequest swap = media_swap_request(state, frame, native_model, request.cancel);
    swap.preferred_model = co_await server::run_blocking_work(
        state, [&] { return preferred_media_model(state, account); });
    RenderStep render = [&state, &job, &body, &prompt_text, &plan, account]() -> asio::awaitable<Result<json>> {
      co_await record_media_job_progress(state, account, job, MediaJobStatus::generating, 0.45,
                                         "Generating the native image");
      json made = co_await run_image_generation_job(state, body, prompt_text, plan, account);
      if (auto e = made.find("error"); e != made.end() && e->is_string())
        co_return std::unexpected(Error{e->get<std::string>()});
      co_return made;
    };
    SwapOutcome swapped = co_await run_with_vram_swap(state, std::move(swap), std::move(render));
    result = media_swap_answer(std::move(swapped));
    native_image_model_config(result, native_model);
  }
  co_return co_await bind_media_result(state, job, account, std::move(result));
}

}  // namespace

asio::awaitable<json> run_image_request(server::AppState& state, ImageRequest request) {
  auto running = run_media_request_detached(state, "image", std::move(request), image_request_body);
  co_return co_await std::move(running);
}

asio::awaitable<Result<std::string>> generate_image_for_chat(server::AppState& state, int64_t account_id,
                                                             std::string prompt) {
  ImageRequest request;
  request.body = json{{"prompt", prompt}};
  request.account_id = account_id;
  request.origin = "chat_tool";
  request.plan = chat_tool_image_plan();
  json answer = co_await run_image_request(state, std::move(request));
  co_return chat_media_link(answer, {"url", "image_url", "path", "file", "image"}, "image");
}

}  // namespace sivo::media
