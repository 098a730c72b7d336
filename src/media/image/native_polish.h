// The two steps every picture of the native image lane passes before it is reported: an optional
// finishing pass (enlarge a small render towards a target long edge, then a sharpening and colour
// chain chosen from the prompt and the model family) and a bounded wait until the file on disk is
// a complete PNG, so that no caller is handed a missing, empty or half-written file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/env.h"
#include "core/result.h"
#include "core/time.h"
#include "media/image/image_plan.h"

namespace sivo::media {

// The finishing chain for a prompt (any case) and a model family: "outdoor_human",
// "turbo_product", "product", "anime", "portrait" or "general".
std::string native_polish_mode(std::string_view prompt, std::string_view family);
// The long edge the finishing pass enlarges a smaller render towards.
uint32_t native_polish_long_edge(std::string_view prompt, std::string_view family, const ImagePlan& plan);

// Replaces the picture at `path` with its finished copy: true when replaced, false when no Python
// interpreter is found (nothing done), else the error text. Blocking: call it from blocking work.
std::variant<bool, std::string> polish_native_image(const std::filesystem::path& path, std::string_view prompt,
                                                    std::string_view family, const ImagePlan& plan,
                                                    const Env& env);

// How long the output check waits for the file, and how often it looks.
struct NativeOutputWait {
  std::chrono::milliseconds deadline{20000};
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds settle_limit{5000};
};

// The size of the complete PNG at `path`, once it is there; `word` ("txt2img" or "img2img")
// names the operation in the final error. Blocking: call it from blocking work.
Result<uint64_t> verify_native_png_output(const std::filesystem::path& path, std::string_view word, Clock& clock,
                                          const NativeOutputWait& wait = {});

}  // namespace sivo::media
