// The video engines that run in a Python runtime of their own, outside the node: where each
// runtime lives, when it counts as installed, which GPUs its adapter is given, and the one way an
// adapter script is run and read back. The adapter scripts live in this program's own "scripts"
// folder; an adapter, like its interpreter, is run only when no other user may write it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::media {

std::filesystem::path mobilewan_root(const Env& env = ProcessEnv::instance());
std::filesystem::path mobilewan_python(const Env& env = ProcessEnv::instance());
std::filesystem::path mobilewan_source_dir(const Env& env = ProcessEnv::instance());
// Every file of the MobileWan runtime is a regular file of at least one byte: the sampler's
// source files, the transformer shards and the Wan 2.2 TI2V 5B Diffusers base, the interpreter.
bool mobilewan_runtime_ready(const Env& env = ProcessEnv::instance());

std::filesystem::path standin_root(const Env& env = ProcessEnv::instance());
// SIVO_STANDIN_PYTHON, else the MobileWan interpreter.
std::filesystem::path standin_python(const Env& env = ProcessEnv::instance());
// The node-graph image server's model folder (SIVO_COMFYUI_MODELS_DIR, else "ComfyUI/models" in
// the home folder), where Stand-In borrows the Wan 2.2 experts and VAE.
std::filesystem::path image_server_models_dir(const Env& env = ProcessEnv::instance());
// A 14B base (both scaled-FP8 experts in the image server's folder, or both official bf16 first
// shards under the root) and the eight files of their minimum sizes: the adapter script, the
// source, both Stand-In branches, the face model, the text encoder, the VAE, the interpreter.
bool standin_runtime_ready(const Env& env = ProcessEnv::instance());
// The GPUs of a Stand-In run: SIVO_STANDIN_CUDA_VISIBLE_DEVICES, else
// SIVO_VIDEO_CUDA_VISIBLE_DEVICES, else "1", by the rule of `cuda_device_env`.
std::map<std::string, std::optional<std::string>> standin_cuda_devices(const Env& env = ProcessEnv::instance());

std::filesystem::path wan_animate_root(const Env& env = ProcessEnv::instance());
std::filesystem::path wan_animate_python(const Env& env = ProcessEnv::instance());
// The 17 files of the Wan2.2-Animate runtime, each at least one byte: the adapter script, the
// model source, the checkpoints with their preprocessing models and relighting LoRA, the
// interpreter.
bool wan_animate_runtime_ready(const Env& env = ProcessEnv::instance());

// An adapter's limit: its own, or SIVO_VIDEO_ADAPTER_MAX_SECS when that is lower.
std::chrono::seconds video_adapter_limit(std::chrono::seconds own, const Env& env = ProcessEnv::instance());

// The first of `names` that is set, trimmed: when it is non-empty and each comma-separated entry
// is a run of digits, CUDA_DEVICE_ORDER and CUDA_VISIBLE_DEVICES for the child; else nothing.
std::map<std::string, std::optional<std::string>> cuda_device_env(std::initializer_list<const char*> names,
                                                                   const Env& env,
                                                                   std::optional<std::string> fallback = {});

// "seed" as a JSON number or numeric text, rounded and held to the signed 64-bit range (not a
// number gives 0); else `now_unix_seconds`, the current Unix time in whole seconds.
int64_t request_seed(const nlohmann::json& request, int64_t now_unix_seconds);

// A control's text: trimmed, absent when missing, not a text, empty, or "automatic", "auto",
// "none" or "default" in any case.
std::optional<std::string> mobilewan_directive_value(const nlohmann::json& request, const char* key);
// The prompt phrase of a camera, motion or look control's value: the short vocabulary of each
// kind; a lens is "<value> cinema lens"; a word the vocabulary lacks is the value with
// underscores made blanks.
std::string camera_vocabulary_phrase(std::string_view kind, std::string_view value);
inline std::string mobilewan_directive_phrase(std::string_view control, std::string_view value) {
  return camera_vocabulary_phrase(control, value);
}
// The prompt the MobileWan sampler is given: the prompt, the camera and look controls as phrases,
// the scene continuity, the negative prompt as an instruction, and the closing direction.
std::string mobilewan_prompt(const nlohmann::json& request, const std::string& prompt);

struct AdapterRun {
  std::filesystem::path program;  // the runtime's interpreter
  std::vector<std::string> args;  // the script first
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::seconds limit{7200};
  std::shared_ptr<CancelToken> cancel;
};
struct AdapterOutcome {
  int exit_code = -1;
  bool timed_out = false;
  bool cancelled = false;
  std::string out, err;  // UTF-8, invalid bytes replaced
};
// Runs the adapter in its own process group with only the allow-listed environment and `env`
// (killed at its limit or when its job ends). The error: the interpreter or the script may not be
// run, or the child could not start.
Result<AdapterOutcome> run_video_adapter(const AdapterRun& run);
// The last line of `text` that is non-empty after trimming.
std::optional<std::string> last_non_blank_line(std::string_view text);
// The last line of standard output that parses as JSON (an object); an empty object when none.
nlohmann::json adapter_receipt_from_output(std::string_view out);

}  // namespace sivo::media
