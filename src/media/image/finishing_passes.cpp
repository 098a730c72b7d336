#include "media/image/finishing_passes.h"

#include "core/log.h"
#include "core/process.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "media/image/image_server.h"
#include "media/image/media_state.h"
#include "media/image/prompt_tests.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "sivo_media_image_embedded.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;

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
  auto reason =
      co_await server::run_blocking_work(state, [&] { return clarify_image_file(file, profile, env); });
  if (reason) log::err("image clarity pass skipped: " + *reason);
}

}  // namespace sivo::media
