#include "media/image/image_server_job.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/text.h"
#include "media/image/finishing_passes.h"
#include "media/image/image_job.h"
#include "media/image/image_server.h"
#include "media/image/image_server_files.h"
#include "media/image/media_state.h"
#include "media/image/prompt_rules.h"
#include "media/image/prompt_tests.h"
#include "media/image/reference_sheet.h"
#include "media/image/workflow_graphs.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::chrono::seconds kQueueLimit{300};
constexpr std::chrono::seconds kOutputWaitLimit{3600};

json error_object(std::string text) { return json{{"error", std::move(text)}}; }

bool has_text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() && !text::trim(it->get<std::string>()).empty();
}
bool bare_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name != "." && name != "..";
}

struct Family {
  std::string engine;
  std::string base;
};

}  // namespace

Result<ImagePlan> checked_image_server_plan(ImagePlan plan, const json& body) {
  const json& b = body.is_object() ? body : json::object();
  if (has_text(b, "checkpoint") && !bare_file_name(text::trim(b["checkpoint"].get_ref<const std::string&>())))
    return std::unexpected(Error{"checkpoint must be an installed checkpoint file name, not a filesystem path"});
  // An upscale stage without an installed upscaler would name no model file: the server refuses it.
  plan.upscale_enabled = plan.upscale_enabled && !plan.upscale_model.empty();
  return plan;
}

asio::awaitable<json> run_image_server_job(server::AppState& state, const json& body,
                                           const std::string& prompt, ImagePlan plan, int64_t account) {
  const LayeredEnv env = media_env(state);
  std::optional<std::string> uploaded;
  const std::vector<std::string> references = collect_request_reference_images(body);
  const MediaFolderRoots roots = media_roots(state);
  auto effective = co_await server::run_blocking_work(
      state, [&] { return prepare_job_reference(references, roots, env, account); });
  if (!effective) co_return error_object(effective.error().message);
  if (const std::optional<std::string> reference = *effective) {
    std::string named = *reference;
    auto name = co_await upload_reference_to_default_image_server(state, std::move(named), account);
    if (!name) co_return error_object(name.error().message);
    uploaded = std::move(*name);
    plan.flux = false;
  }
  const fs::path install =
      co_await server::run_blocking_work(state, [&] { return find_image_server_install_dir(env); });
  auto checked = checked_image_server_plan(std::move(plan), body);
  if (!checked) co_return error_object(checked.error().message);
  plan = std::move(*checked);

  const bool usable = co_await server::run_blocking_work(state, [&] {
    return (plan.flux && !uploaded) || plan.qwen_image || plan.qwen_image_edit ||
           image_server_model_installed(install, "checkpoints", plan.checkpoint);
  });
  if (!usable) co_return error_object(describe_native_media_runtime(state, "image"));

  const Clock& node_clock = *state.auth.clock;
  const WorkflowClock now = [&node_clock] { return clock_nanos(node_clock); };
  // The graph draws the prompt with the clauses its family follows (Qwen's, Flux's, or the
  // checkpoint's model mode); the finishing passes read the prompt as the caller gave it.
  const std::string_view label = plan.qwen_image_edit || plan.qwen_image ? std::string_view("qwen_image")
                                 : plan.flux                            ? std::string_view("flux")
                                                                        : std::string_view(plan.model_mode);
  const std::string shaped = apply_product_shot_prompt_rules(prompt, label, uploaded.has_value());
  Family family;
  Result<WorkflowGraph> graph = std::unexpected(Error{"no graph"});
  if (plan.qwen_image_edit || plan.qwen_image) {
    family = {plan.qwen_image_edit ? "qwen_image_edit" : "qwen_image", image_server_base_url(env)};
    graph = co_await server::run_blocking_work(state, [&]() -> Result<WorkflowGraph> {
      if (plan.qwen_image_edit && uploaded)
        return build_qwen_image_edit_workflow(shaped, *uploaded, plan, resolve_qwen_image_edit_files(install),
                                              now);
      return build_qwen_image_workflow(shaped, plan, resolve_qwen_image_files_any(install), now);
    });
  } else if (plan.flux) {
    family = {"flux", default_image_server_base_url(env)};
    graph = co_await server::run_blocking_work(
        state, [&] { return build_flux_workflow(shaped, plan, resolve_flux_files(install), now); });
  } else {
    family = {"sdxl", default_image_server_base_url(env)};
    graph = build_checkpoint_workflow(shaped, plan, uploaded, now);
  }
  if (!graph) co_return error_object(graph.error().message);

  std::string base = family.base;
  json workflow = std::move(graph->workflow);
  auto queued = co_await queue_image_workflow(state, std::move(base), std::move(workflow), kQueueLimit);
  if (!queued)
    co_return error_object("Image generation backend unavailable: " + queued.error().message + ". " +
                           describe_native_media_runtime(state, "image"));
  const json prompt_id = queued->value("prompt_id", json());

  // Prompts that want no text drawn but a clear picture are sharpened once their output lands.
  const std::string lower = text::ascii_lower(prompt);
  const bool clarity = wants_clarity_pass(lower, plan.native.quality_tier);
  const bool waiting =
      body.is_object() && body.value("wait_for_output", json()) == true && prompt_id.is_string();
  if (wants_text_in_image(lower) && prompt_id.is_string()) {
    // The text fix writes a copy beside the output (or queues an edit); nothing waits for it.
    const auto executor = co_await asio::this_coro::executor;
    std::string id = prompt_id.get<std::string>(), words = prompt;
    auto pass = run_image_text_fix_pass(state, build_design_text_kit(prompt), std::move(id), std::move(words),
                                        plan.native.width, plan.native.height);
    asio::co_spawn(executor, std::move(pass), asio::detached);
  }
  if (clarity && !waiting && prompt_id.is_string()) {
    // Nothing waits for it: the job's answer is the queued prompt.
    // (Each part named first: g++ 12 destroys a temporary of a co_await expression twice.)
    const auto executor = co_await asio::this_coro::executor;
    std::string id = prompt_id.get<std::string>(), profile = clarity_profile_for_prompt(lower);
    auto pass = run_image_clarity_pass(state, std::move(id), std::move(profile));
    asio::co_spawn(executor, std::move(pass), asio::detached);
  }
  json result{{"status", "queued"},  {"prompt_id", prompt_id}, {"comfyui", family.base},
              {"filename", nullptr}, {"path", nullptr},        {"url", nullptr}};
  if (waiting) {
    std::string id = prompt_id.get<std::string>(), wait_base = family.base;
    auto output =
        co_await wait_for_image_server_output(state, std::move(wait_base), std::move(id), kOutputWaitLimit);
    if (!output) {
      json failed =
          error_object("Image queued but no finished output was available before the media slot timeout: " +
                       output.error().message);
      failed["prompt_id"] = prompt_id;
      failed["comfyui"] = family.base;
      co_return failed;
    }
    if (clarity) {
      // The job binds the file it answers: the pass runs before, so the bound file is the final one.
      const std::filesystem::path file = *output;
      const std::string profile = clarity_profile_for_prompt(lower);
      auto reason =
          co_await server::run_blocking_work(state, [&] { return clarify_image_file(file, profile, env); });
      if (reason) log::err("image clarity pass skipped: " + *reason);
    }
    const std::string name = output->filename().string();
    result["status"] = "completed";
    result["filename"] = name;
    result["path"] = output->string();
    result["url"] = std::string(kMediaOutputsUrlPrefix) + name;
  }
  result["engine"] = family.engine;
  result["config"] = json{{"width", plan.native.width},
                          {"height", plan.native.height},
                          {"steps", plan.native.steps},
                          {"cfg", plan.native.cfg},
                          {"quality_tier", plan.native.quality_tier},
                          {"device_profile", plan.native.device_profile},
                          {"model_mode", plan.model_mode},
                          {"effective_engine", family.engine},
                          {"checkpoint", plan.checkpoint},
                          {"sampler", plan.native.sampler},
                          {"scheduler", plan.native.scheduler},
                          {"upscale_enabled", plan.upscale_enabled},
                          {"freeu_enabled", plan.freeu_enabled},
                          {"hires_enabled", plan.hires_enabled},
                          {"refiner_enabled", plan.sdxl_refiner_enabled},
                          {"auto_checkpoint", plan.auto_checkpoint},
                          {"reference_image", uploaded.has_value()},
                          {"reference_strength", plan.denoise_strength},
                          {"magcache_enabled", plan.magcache_enabled},
                          {"magcache_thresh", plan.magcache_thresh},
                          {"magcache_k", plan.magcache_k},
                          {"workflow_profile", plan.workflow_profile},
                          {"native_resolution_snapped", plan.native_resolution_snapped},
                          {"quality_features", plan.quality_features}};
  annotate_reference_images(result, references, *effective);
  co_return result;
}

}  // namespace sivo::media
