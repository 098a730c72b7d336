// The workflow graphs sent to the node-graph image server: a document whose one member "prompt"
// maps node ids to {class_type, inputs}, an input being a value or a link ["<node id>", <output>].
// Four builders share the seed rule, the output file-name prefix, the optional upscale tail and
// the save node: Qwen Image (text to image), Qwen Image Edit (one reference), a single-file SDXL
// checkpoint (text or one reference, with FreeU, a second pass and the refiner) and Flux. A
// builder only assembles the document; it sends nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "media/image/image_plan.h"
#include "media/image/image_server_files.h"

namespace sivo::media {

struct WorkflowGraph {
  nlohmann::json workflow;  // {"prompt": {...nodes...}}
  std::string save_node;    // the node whose images are the job's output
};

// Nanoseconds since the Unix epoch (0 before it); builders read it for the seed and the prefix.
using WorkflowClock = std::function<uint64_t()>;
uint64_t clock_nanos(const Clock& clock);
uint64_t system_clock_nanos();

// The plan's seed when present and not negative, else the clock XOR 0x5DEECE66D.
uint64_t resolve_workflow_seed(std::optional<int64_t> seed, const WorkflowClock& now);
// The output prefix trimmed of blanks and of leading and trailing "/", its inner separators made
// "_" (the server would otherwise write into a subfolder that the output's URL leaves out), else
// "sivo_image"; then "_" and 16 lower-case hex digits of a fresh clock seed.
std::string workflow_filename_prefix(std::string_view output_prefix, const WorkflowClock& now);
// "fp8_e4m3fn" when the file name holds "fp8" in any case, else "default".
std::string weight_dtype_for_model_file(std::string_view name);

Result<WorkflowGraph> build_qwen_image_workflow(std::string_view prompt, const ImagePlan& plan,
                                                const std::optional<QwenImageFiles>& files,
                                                const WorkflowClock& now = system_clock_nanos);
Result<WorkflowGraph> build_qwen_image_edit_workflow(std::string_view prompt, std::string_view reference,
                                                     const ImagePlan& plan,
                                                     const std::optional<QwenImageFiles>& files,
                                                     const WorkflowClock& now = system_clock_nanos);
WorkflowGraph build_checkpoint_workflow(std::string_view prompt, const ImagePlan& plan,
                                        const std::optional<std::string>& reference,
                                        const WorkflowClock& now = system_clock_nanos);
Result<WorkflowGraph> build_flux_workflow(std::string_view prompt, const ImagePlan& plan,
                                          const std::optional<FluxFiles>& files,
                                          const WorkflowClock& now = system_clock_nanos);

}  // namespace sivo::media
