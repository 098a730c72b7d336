#include "media/image/native_polish.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "core/python_runner.h"
#include "core/text.h"
#include "media/image/finishing_passes.h"
#include "media/image/native_settings.h"
#include "media/image/prompt_tests.h"
#include "media/ops/media_files.h"
#include "sivo_media_image_embedded.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;

// A prompt for a pitch or a product: the words of a presentation, or the node's own name.
bool is_pitch_prompt(std::string_view lower) {
  return prompt_contains_any_term(lower, {"pitch", "presentation", "launch", "hero image", "key visual", "sivo",
                                          "sivora"}) ||
         is_product_prompt(lower);
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

}  // namespace

std::string native_polish_mode(std::string_view prompt, std::string_view family) {
  const std::string lower = text::to_lower(prompt);
  if (is_outdoor_person_prompt(lower)) return "outdoor_human";
  if (is_pitch_prompt(lower) && (family == "native_turbo_distilled" || family == "native_sd21_turbo_bundled"))
    return "turbo_product";
  return clarity_profile_for_prompt(lower);
}

uint32_t native_polish_long_edge(std::string_view prompt, std::string_view family, const ImagePlan& plan) {
  const std::string lower = text::to_lower(prompt);
  const std::string& tier = plan.native.quality_tier;
  const uint32_t longest = std::max(plan.native.width, plan.native.height);
  if (family == "native_z_image_family" || family == "native_z_image_base") return longest;
  if (plan.native.device_profile == "phone") return std::min(native_long_edge_cap(family, tier, true), longest);
  if (is_pitch_prompt(lower) && family == "native_turbo_distilled") return tier == "max" ? 1024 : 768;
  if (family == "native_sdxl") {
    if (tier == "flash") return 768;
    if (tier == "draft") return 896;
    if (tier == "max") return plan.upscale_enabled ? 1536 : 1280;
    return plan.upscale_enabled ? 1280 : 1024;
  }
  if (tier == "max") return 1536;
  if (prompt_contains_any_term(lower, {"pitch", "presentation", "launch", "hero image", "key visual"}) ||
      is_product_prompt(lower) || is_photoreal_prompt(lower))
    return 1280;
  if (tier == "draft") return 896;
  if (family == "native_sd21_turbo_bundled") return 1024;
  return 1152;
}

std::variant<bool, std::string> polish_native_image(const fs::path& path, std::string_view prompt,
                                                    std::string_view family, const ImagePlan& plan,
                                                    const Env& env) {
  const auto python = find_media_python(env);
  if (!python) return false;
  std::error_code ec;
  if (!fs::exists(path, ec)) return fmt::format("native image output was not found at '{}'", path.string());
  const std::string name = path.filename().empty() ? "png" : path.filename().string();
  const fs::path temporary = path.parent_path() / ("native_polish_" + name);
  PythonRunOptions options;
  options.interpreter = *python;
  // A hung imaging child would hold the native lane's one slot for ever: it is given 180 s, then
  // ended with its whole process group.
  options.time_limit = std::chrono::seconds(180);
  const PythonRunOutcome outcome = run_python_process(
      {"-c", std::string(image_resources::native_polish_py()), path.string(), temporary.string(),
       native_polish_mode(prompt, family), std::to_string(native_polish_long_edge(prompt, family, plan))},
      options, env);
  if (const auto* error = std::get_if<PythonRunError>(&outcome)) {
    fs::remove(temporary, ec);
    return "native image polish failed: " + describe_python_run_error(*error);
  }
  const auto& ran = std::get<PythonRunOutput>(outcome);
  if (ran.success && fs::is_regular_file(temporary, ec)) {
    fs::rename(temporary, path, ec);
    if (ec) {
      fs::remove(temporary, ec);
      return fmt::format("could not replace polished native image '{}': {}", path.string(), ec.message());
    }
    return true;
  }
  fs::remove(temporary, ec);
  return fmt::format("native image polish failed for '{}': {}", path.string(), text::trim(ran.stderr_text));
}

Result<uint64_t> verify_native_png_output(const fs::path& path, std::string_view word, Clock& clock,
                                          const NativeOutputWait& wait) {
  const auto deadline = clock.steady_now() + wait.deadline;
  std::string last = fmt::format("{} does not exist yet", path.string());
  while (true) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
      if (ec) last = ec.message();
    } else if (!fs::is_regular_file(status)) {
      last = "path exists but is not a file";
    } else if (const uintmax_t size = fs::file_size(path, ec); ec) {
      last = ec.message();
    } else if (size < 8) {
      last = fmt::format("file exists but is only {} bytes", size);
    } else {
      std::ifstream in(path, std::ios::binary);
      if (!in) return fail(fmt::format("Could not open native image output '{}': {}", path.string(),
                                       std::error_code(errno, std::generic_category()).message()));
      std::array<char, 8> head{};
      in.read(head.data(), head.size());
      if (in.gcount() != 8) {
        last = "could not read PNG signature: the file ended early";
      } else if (std::string_view(head.data(), head.size()) != kPngSignature) {
        last = "file exists but does not have a PNG signature";
      } else {
        if (auto unsettled = wait_for_file_to_settle(path, wait.poll, wait.settle_limit, 2, clock))
          return fail(*unsettled);
        const uintmax_t settled = fs::file_size(path, ec);
        if (ec)
          return fail(fmt::format("Could not inspect native image output '{}': {}", path.string(), ec.message()));
        if (settled >= 8) return static_cast<uint64_t>(settled);
        last = fmt::format("file shrank to {} bytes", settled);
      }
    }
    if (clock.steady_now() >= deadline) break;
    clock.sleep_for(wait.poll);
  }
  return fail(fmt::format("Native sd-server {} completed but no valid PNG landed at {}: {}", word, path.string(), last));
}

}  // namespace sivo::media
