#include "media/image/finishing_passes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/process.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "media/image/image_job.h"
#include "media/image/image_plan.h"
#include "media/image/image_server.h"
#include "media/image/image_server_files.h"
#include "media/image/image_server_job.h"
#include "media/image/media_state.h"
#include "media/image/prompt_tests.h"
#include "media/image/workflow_graphs.h"
#include "media/ops/media_files.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "sivo_media_image_embedded.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

std::string clarity_profile_for_prompt(std::string_view lower) {
  if (is_product_prompt(lower)) return "product";
  if (is_anime_prompt(lower)) return "anime";
  if (is_portrait_prompt(lower) || is_photoreal_prompt(lower)) return "portrait";
  return "general";
}

bool wants_clarity_pass(std::string_view lower, std::string_view quality_tier) {
  if (wants_text_in_image(lower)) return false;
  return quality_tier == "flash" || quality_tier == "draft" || is_product_prompt(lower) ||
         is_portrait_prompt(lower) || is_anime_prompt(lower) || is_photoreal_prompt(lower) ||
         is_scenery_prompt(lower);
}

std::optional<fs::path> find_media_python(const Env& env) {
  std::error_code ec;
  if (auto chosen = env.get("SIVO_MEDIA_PYTHON"); chosen && !text::trim(*chosen).empty()) {
    const fs::path p(std::string(text::trim(*chosen)));
    if (p.is_absolute()) return fs::exists(p, ec) ? std::optional<fs::path>(p) : std::nullopt;
    return find_program(p.string(), env);
  }
  for (const char* fixed : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (fs::exists(fixed, ec)) return fs::path(fixed);
  return find_program("python3", env);
}

std::optional<std::string> clarify_image_file(const fs::path& file, std::string_view profile,
                                              const Env& env) {
  const auto python = find_media_python(env);
  if (!python) return "Python image clarity pass is unavailable on this device runtime.";
  std::error_code ec;
  if (!fs::exists(file, ec)) return "image output was not found at '" + file.string() + "'";
  std::string ext = file.extension().string();
  ext = ext.empty() ? "png" : ext.substr(1);
  fs::path temporary = file;
  temporary.replace_extension(".clarity_" + ext);
  PythonRunOptions options;
  options.interpreter = *python;
  options.time_limit = std::chrono::seconds(180);
  const PythonRunOutcome outcome =
      run_python_process({"-c", std::string(image_resources::clarity_pass_py()), file.string(),
                          temporary.string(), std::string(profile)},
                         options, env);
  const auto* ran = std::get_if<PythonRunOutput>(&outcome);
  if (ran && ran->success && fs::is_regular_file(temporary, ec)) {
    fs::rename(temporary, file, ec);
    if (ec) return "could not replace clarified image '" + file.string() + "': " + ec.message();
    return std::nullopt;
  }
  fs::remove(temporary, ec);
  return "image clarity pass failed for '" + file.string() +
         "': " + std::string(text::trim(describe_python_run_error(outcome)));
}

std::optional<std::string> settle_and_clarify_image_file(const fs::path& file, std::string_view profile,
                                                         const Env& env, Clock& clock) {
  // The server may still be writing the file it reported; how the wait ended does not matter.
  (void)wait_for_file_to_settle(file, std::chrono::milliseconds(500), std::chrono::seconds(15), 2, clock);
  return clarify_image_file(file, profile, env);
}

boost::asio::awaitable<void> run_image_clarity_pass(server::AppState& state, std::string prompt_id,
                                                    std::string profile) {
  const LayeredEnv env = media_env(state);
  std::string base = default_image_server_base_url(env);
  auto found = co_await wait_for_image_server_output(state, std::move(base), std::move(prompt_id),
                                                     std::chrono::seconds(300));
  if (!found) {
    log::err("image clarity pass wait failed: " + found.error().message);
    co_return;
  }
  const fs::path file = *found;
  Clock& clock = *state.auth.clock;
  auto reason = co_await server::run_blocking_work(
      state, [&] { return settle_and_clarify_image_file(file, profile, env, clock); });
  if (reason) log::err("image clarity pass skipped: " + *reason);
}

std::string append_prompt_clauses(std::string_view base, const std::vector<std::string>& clauses) {
  std::string out(text::trim(base));
  std::vector<std::string_view> kept;
  for (const std::string& c : clauses)
    if (!text::trim(c).empty()) kept.push_back(text::trim(c));
  if (kept.empty()) return out;
  if (!out.empty()) out += out.ends_with('.') ? " " : ". ";
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? ". " : "") + std::string(kept[i]);
  return out;
}

std::optional<std::string> run_python_text_overlay(const fs::path& file, const DesignTextKit& kit,
                                                   const Env& env) {
  const auto python = find_media_python(env);
  if (!python) return "Python text overlay is unavailable on this device runtime.";
  const std::string stem = file.stem().empty() ? "sivo_img" : file.stem().string();
  const std::string ext = file.extension().empty() ? "png" : file.extension().string().substr(1);
  const fs::path destination = file.parent_path() / (stem + "_textfix." + ext);
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : "||") + i;
    return out;
  };
  PythonRunOptions options;
  options.interpreter = *python;
  options.time_limit = std::chrono::seconds(180);
  const PythonRunOutcome outcome = run_python_process(
      {"-c", std::string(image_resources::text_overlay_py()), file.string(), destination.string(), kit.kind,
       kit.title, kit.subtitle, kit.button, kit.secondary.value_or(""), joined(kit.nav_items),
       joined(kit.fields), joined(kit.card_titles)},
      options, env);
  const auto* ran = std::get_if<PythonRunOutput>(&outcome);
  if (!ran || !ran->success) return describe_python_run_error(outcome);
  return std::nullopt;
}

namespace {

// The Qwen Image Edit rewrite of the picture's text, queued on the default image server; why it
// could not be, when it could not.
boost::asio::awaitable<std::optional<std::string>> queue_qwen_text_fix(
    server::AppState& state, const std::optional<DesignTextKit>& kit, const fs::path& output,
    const std::string& prompt, uint32_t width, uint32_t height) {
  const LayeredEnv env = media_env(state);
  const fs::path install =
      co_await server::run_blocking_work(state, [&] { return find_image_server_install_dir(env); });
  const std::optional<QwenImageFiles> files =
      co_await server::run_blocking_work(state, [&] { return resolve_qwen_image_edit_files(install); });
  if (!files) co_return std::string("Qwen Image Edit is not installed");
  const std::string lower = text::ascii_lower(prompt);
  std::vector<std::string> clauses{
      "preserve the exact composition, lighting, color palette, and layout of the reference image",
      "replace all visible text with clean readable English",
      "fix broken letters, warped typography, nav labels, headings, buttons, and small UI copy",
      "keep the result premium, sharp, and realistic"};
  if (prompt_contains_any_term(lower, {"landing page", "homepage", "web page", "website", "pricing"}))
    clauses.push_back(
        "use short professional SaaS website copy with a clear headline, short subheadline, clean CTA "
        "buttons, and "
        "tidy card labels");
  auto quoted = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "'" : ", '") + i + "'";
    return out;
  };
  if (kit) {
    clauses.push_back("use the main title text '" + kit->title + "'");
    clauses.push_back("use the subtitle text '" + kit->subtitle + "'");
    clauses.push_back("use the primary button label '" + kit->button + "'");
    if (kit->secondary) clauses.push_back("use the secondary button label '" + *kit->secondary + "'");
    if (!kit->nav_items.empty()) clauses.push_back("use the navigation labels " + quoted(kit->nav_items));
    if (!kit->card_titles.empty())
      clauses.push_back("use the pricing or feature card titles " + quoted(kit->card_titles));
  }
  const std::string edit_prompt = append_prompt_clauses(prompt, clauses);
  std::string reference = output.string();
  auto uploaded = co_await upload_reference_to_default_image_server(state, std::move(reference));
  if (!uploaded) co_return uploaded.error().message;
  const std::string prefix = output.stem().empty() ? "sivo_img_textfix" : output.stem().string() + "_textfix";
  const json request{{"model", "qwen_image"},         {"width", width},
                     {"height", height},                {"reference_strength", 0.32},
                     {"auto_checkpoint", true},         {"reference_image", uploaded->c_str()}};
  // No stored settings take part: the edit repeats the finished picture's size and strength.
  const ImagePlan plan = co_await server::run_blocking_work(state, [&] {
    return resolve_comfyui_image_settings(image_plan_sources(state, std::nullopt), request, edit_prompt, prefix);
  });
  auto completed = checked_image_server_plan(plan, request);
  if (!completed) co_return completed.error().message;
  const Clock& node_clock = *state.auth.clock;
  auto graph = build_qwen_image_edit_workflow(edit_prompt, *uploaded, *completed, files,
                                              [&node_clock] { return clock_nanos(node_clock); });
  if (!graph) co_return graph.error().message;
  std::string base = default_image_server_base_url(env);
  json workflow = std::move(graph->workflow);
  auto queued =
      co_await queue_image_workflow(state, std::move(base), std::move(workflow), std::chrono::seconds(300));
  if (!queued) co_return queued.error().message;
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> run_image_text_fix_pass(server::AppState& state,
                                                     std::optional<DesignTextKit> kit, std::string prompt_id,
                                                     std::string prompt, uint32_t width, uint32_t height) {
  const LayeredEnv env = media_env(state);
  const std::string base = default_image_server_base_url(env);
  const std::vector<fs::path> dirs = media_output_search_dirs(state);
  std::optional<fs::path> output;
  for (int attempt = 0; attempt < 240 && !output; ++attempt) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::string b = base, id = prompt_id;
    auto history = co_await fetch_image_server_history(state, std::move(b), std::move(id));
    if (!history || !history->is_object()) continue;
    const auto entry = history->find(prompt_id);
    if (entry == history->end()) continue;
    if (entry->is_object() && entry->contains("status") && (*entry)["status"].is_object() &&
        (*entry)["status"].value("status_str", json()) == "error")
      co_return;
    output = co_await server::run_blocking_work(state,
                                                [&] { return find_history_output_file(*entry, dirs, true); });
  }
  if (!output) co_return;
  const fs::path file = *output;
  if (!kit || (kit->kind != "landing" && kit->kind != "auth")) {
    auto queuing = queue_qwen_text_fix(state, kit, file, prompt, width, height);
    const std::optional<std::string> failed = co_await std::move(queuing);
    if (!failed || !kit) co_return;
  }
  const DesignTextKit drawn = *kit;
  (void)co_await server::run_blocking_work(state, [&] { return run_python_text_overlay(file, drawn, env); });
}

}  // namespace sivo::media
