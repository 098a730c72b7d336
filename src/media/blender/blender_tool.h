// The operator's Blender tools: `blender_setup` finds (and, asked to, installs) Blender and says what
// it found; `blender_run` runs a model-written Python script in a headless Blender inside the
// sandbox, optionally saves a .blend, exports a mesh and renders a preview, measures the scene,
// publishes the files to where the model asked (inside the workspace only) and answers with what
// Blender itself measured, never with the model's own claims. Both block for minutes: call them
// from blocking work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/process.h"
#include "core/time.h"
#include "media/blender/blender_runner.h"

namespace sivo::media {

struct BlenderToolServices {
  const Env& env;
  Clock& clock;
  std::filesystem::path data_dir;
  sandbox::ShellSandbox* sandbox = nullptr;  // none: nothing runs
  int64_t account_id = 1;
  bool as_root = false;
  // The node's count of Blender runs, a part of each job's name; none: every run counts from 0
  // (the job folder is still made afresh, never reused).
  std::atomic<uint64_t>* run_counter = nullptr;
};

// The time limit a `timeout_seconds` argument asks for: 600 s when missing or not a whole number,
// else clamped to 10..3600 s.
std::chrono::seconds blender_time_limit(const nlohmann::json& args);

// `<ms since 1970, 13 digits>-<pid mod 1000000, 6 digits>-<counter, 4 digits>`.
std::string blender_job_id(std::chrono::system_clock::time_point now, int64_t pid, uint64_t counter);

// The folders under `jobs` beyond the newest `keep` (by name) are deleted whole, oldest first.
void prune_blender_jobs(const std::filesystem::path& jobs, size_t keep);

// The build script: the preamble, the run configuration (base64 JSON), the report functions, the
// reset to an empty scene unless the startup scene is kept, the model's script between its two
// marker lines, the actions and the tail.
std::string blender_build_script(const nlohmann::json& config, std::string_view model_script);
// The measuring script: the preamble, the report functions and one report.
std::string blender_measure_script();

// What a Blender run's outcome means: the report it printed, or the message of a failure (`failed`)
// or of a missing report (not `failed`).
struct BlenderRunReading {
  std::optional<nlohmann::json> report;
  bool failed = false;
  std::string message;
};
BlenderRunReading interpret_blender_run(const BlenderOutcome& outcome);

// The tools' one entry: "blender_setup", "blender_run", or a refusal for any other name. Never
// throws; every outcome is a JSON object with a `status` or the setup status.
nlohmann::json run_blender_tool(const BlenderToolServices& services, std::string_view tool,
                                const nlohmann::json& args, const std::filesystem::path& workspace,
                                const std::shared_ptr<CancelToken>& cancel);

}  // namespace sivo::media
