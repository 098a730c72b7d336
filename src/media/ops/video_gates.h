// The independent checks a finished clip must pass before it counts as a result: outside Python
// scripts of this program's own "scripts" folder that look at the file and answer in JSON. The
// script and its interpreter are run only when neither is writable by the group or others, so no
// other user can change what the node runs. Each run is its process group, killed at the gate's
// limit or when the job ends. The clip is never removed or moved by a gate. They block: call them
// from blocking work.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::media {

// A gate may take this long before its group is killed.
inline constexpr std::chrono::seconds kVideoGateLimit{900};

// The folder of this program's media scripts: "scripts" in the source tree recorded at build time.
std::filesystem::path media_scripts_dir();

// The interpreter of the video gates: SIVO_VIDEO_QC_PYTHON when it names a regular file, else the
// home folder's ".local/share/sivora/media-qc-venv/bin/python" when that is one, else "python3"
// on PATH; nothing when none is found.
std::optional<std::filesystem::path> video_qc_python(const Env& env = ProcessEnv::instance());

// Why a file may not be run as our own code (missing, not a regular file, writable by the group or
// others), or nothing.
std::optional<std::string> unsafe_program_reason(const std::filesystem::path& file);

// The movement gate: "scripts/video_motion_quality.py" with "--video", the path, then
// "--require-camera-travel" when asked, then "--camera-direction" and the direction when it is not
// blank. The report when the script exited with 0 and said "ok": true, else the failure text.
Result<nlohmann::json> run_motion_quality_gate(const std::filesystem::path& video, bool require_camera_travel,
                                               const std::optional<std::string>& camera_direction,
                                               const std::shared_ptr<CancelToken>& cancel = nullptr,
                                               const Env& env = ProcessEnv::instance());

// The movement gate without a direction.
Result<nlohmann::json> run_camera_motion_gate(const std::filesystem::path& video, bool require_camera_travel,
                                              const std::shared_ptr<CancelToken>& cancel = nullptr,
                                              const Env& env = ProcessEnv::instance());

}  // namespace sivo::media
