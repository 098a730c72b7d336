// The auxiliary lanes started on demand: the vision lane (a vision-language model with its
// projector, port 18099), the speech lane (a speech-recognition model with its projector, port
// 18094), the agentic steer lane (port 18097), the tool gate (18098), the intent-router lane of
// the pre-think model (18096) and the memory judge (18095), with the rules that find their
// model files, pin them to a GPU, and build their engine arguments. They launch like every lane:
// our engine, loopback, a per-launch key, the child kept, reaped and stopped with the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "lanes/model_folders.h"

namespace sivo::lanes {

inline constexpr uint16_t kSpeechLanePort = 18094;
inline constexpr uint16_t kMemoryJudgeLanePort = 18095;
inline constexpr uint16_t kAgenticLanePort = 18097;
inline constexpr uint16_t kToolGateLanePort = 18098;
inline constexpr uint16_t kVisionLanePort = 18099;
// What a picture's request is told on a node without a vision model.
inline constexpr std::string_view kNoVisionModelText =
    "No local vision model is installed yet. Download a VLM (a *-VL GGUF plus its mmproj) to give Sivo eyes.";

// One auxiliary lane start: the engine gets "-m model --port P --host 127.0.0.1", then `args`, our
// key, and `env` on top of ours; the wait polls `rounds` times, `every` apart.
struct AuxLaneLaunch {
  std::string lane_name;
  uint16_t port = 0;
  std::filesystem::path model;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  uint32_t rounds = 0;
  std::chrono::milliseconds every{500};
  // The line logged when the lane starts; empty: "[Sivo] starting <name> lane on port ...".
  std::string start_line;
  // What is logged before the reason when the engine cannot be started; empty: "[Sivo] <name>
  // lane on port P could not start: ".
  std::string start_failure_prefix;
  // The line logged when the engine exits before it answers; empty: "[Sivo] <name> lane on port P
  // exited before it answered".
  std::string exited_line;
};

struct VisionModelPair {
  std::filesystem::path model;
  std::filesystem::path mmproj;
};

// Lower-cased, one trailing ".gguf" removed, split into runs of ASCII letters and digits, "mmproj"
// runs dropped.
std::vector<std::string> model_name_tokens(std::string_view text);
// A vision-language model file name (lower-cased): "-vl", "vl-", "vision", "llava" or "moondream",
// and no "asr" token.
bool is_vision_model_name(std::string_view lower_name);
// The first folder (in order) holding a vision model and a projector for it; only regular files
// whose real path stays inside their folder count.
std::optional<VisionModelPair> find_vision_model(const std::vector<std::filesystem::path>& folders);
// A speech-recognition model file name: its name tokens hold "asr" and it is no projector.
bool is_speech_model_name(std::string_view lower_name);
// The first folder (in order) holding a speech model and a projector for it, chosen as for the
// vision model.
std::optional<VisionModelPair> find_speech_model(const std::vector<std::filesystem::path>& folders);
// CUDA_DEVICE_ORDER=PCI_BUS_ID and CUDA_VISIBLE_DEVICES=<n> when the variable, trimmed, is all
// decimal digits; nothing otherwise.
std::map<std::string, std::string> aux_lane_gpu_env(const Env& env, std::string_view variable);
// SIVO_AGENTIC_GGUF when it is a .gguf file inside a model folder, else the two agentic model
// names in the models folder.
std::optional<std::filesystem::path> find_agentic_model(const Env& env, const FolderContext& folders);

// The tool gate's model: SIVO_TOOLGATE_GGUF when it names an existing regular file, else the two
// gate model names in the models folder, in that order.
std::optional<std::filesystem::path> find_tool_gate_model(const Env& env, const FolderContext& folders);

// The vision lane's loopback port: SIVO_VISION_LLAMA_PORT (1..65535), else 18099.
uint16_t vision_lane_port(const Env& env);
// The speech lane's loopback port: SIVO_SPEECH_LANE_PORT (1..65535), else 18094.
uint16_t speech_lane_port(const Env& env);
// The memory judge's loopback port: SIVO_MEMORY_JUDGE_PORT (1..65535), else 18095.
uint16_t memory_judge_lane_port(const Env& env);
// The agentic lane's loopback port: SIVO_AGENTIC_LANE_PORT (1..65535), else 18097.
uint16_t agentic_lane_port(const Env& env);
// The memory judge's model: SIVO_MEMORY_GGUF when it names an existing regular file, else
// "sivo-memory-1.0.Q4_K_M.gguf" in the models folder.
std::optional<std::filesystem::path> find_memory_judge_model(const Env& env, const FolderContext& folders);

// The intent-router lane's model: SIVO_PRETHINK_GGUF when it names an existing regular file, else
// "sivo-prethink-1.0.Q4_K_M.gguf", then "sivo-router-1.0.Q4_K_M.gguf" in the models folder.
std::optional<std::filesystem::path> find_prethink_model(const Env& env, const FolderContext& folders);
// The intent-router lane: 512 tokens of context, every layer on the GPU, no warm-up, one slot;
// pinned by SIVO_AUX_LANE_GPU; 30 probes SIVO_PRETHINK_PROBE_MS apart.
AuxLaneLaunch prethink_lane_launch(const std::filesystem::path& model, const Env& env, uint16_t port);

// The thread arguments of a helper lane's engine. Left alone the engine counts the machine's
// cores; a process allowed fewer of them (`usable` of the machine's `machine`: its affinity or
// cgroup quota) names that many, so the engine never starts more threads than it may run.
std::vector<std::string> helper_lane_thread_args(unsigned usable, unsigned machine);

// The vision lane: the model with its projector, 4096 tokens of context, no warm-up; pinned by
// SIVO_VISION_LANE_GPU; 120 probes SIVO_VISION_PROBE_MS apart.
AuxLaneLaunch vision_lane_launch(const VisionModelPair& pair, const Env& env,
                                 uint16_t port = kVisionLanePort);
// The speech lane: the model with its projector, every layer on the GPU, 8192 tokens of context,
// no warm-up; pinned by SIVO_SPEECH_LANE_GPU; 120 probes half a second apart; its own log lines.
AuxLaneLaunch speech_lane_launch(const VisionModelPair& pair, const Env& env, uint16_t port = kSpeechLanePort);
AuxLaneLaunch agentic_lane_launch(const std::filesystem::path& model, const Env& env,
                                  uint16_t port = kAgenticLanePort);
// The tool gate: 2048 tokens of context, one slot, every layer on the GPU, no warm-up; pinned by
// SIVO_AUX_LANE_GPU; 40 probes half a second apart.
AuxLaneLaunch tool_gate_lane_launch(const std::filesystem::path& model, const Env& env,
                                    uint16_t port = kToolGateLanePort);

// The memory judge: 1024 tokens of context, every layer on the GPU, no warm-up, one slot; pinned
// by SIVO_AUX_LANE_GPU; 40 probes half a second apart.
AuxLaneLaunch memory_judge_lane_launch(const std::filesystem::path& model, const Env& env,
                                       uint16_t port = kMemoryJudgeLanePort);

}  // namespace sivo::lanes
