// The independent checks a finished clip must pass before it counts as a result: outside Python
// scripts of this program's own "scripts" folder that look at the file and answer in JSON. The
// script and its interpreter are run only when neither is writable by the group or others, so no
// other user can change what the node runs. Each run is its process group, killed at the gate's
// limit or when the job ends. The clip is never removed or moved by a gate. They block: call them
// from blocking work.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/process.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/user_folders.h"

namespace sivo::media {

// A gate may take this long (SIVO_VIDEO_GATE_MAX_SECS, at most 900 s) before its group is killed.
std::chrono::seconds video_gate_limit(const Env& env = ProcessEnv::instance());

// A file every copy of the media scripts holds, by which their folder is known.
inline constexpr const char* kMediaScriptsMarker = "sivora_media_proof.py";

// The folder of this program's media scripts, found from where the running program is: the
// "scripts" folder of the first folder above it that holds them (a build inside its clone, at any
// path), else "../share/sivora/scripts" beside an installed program, else "scripts" in the source
// tree recorded at build time.
std::filesystem::path media_scripts_dir();
std::filesystem::path media_scripts_dir_from(const std::filesystem::path& executable,
                                             const std::filesystem::path& build_time_root);

// The interpreter of the video gates: SIVO_VIDEO_QC_PYTHON when it names a regular file, else the
// home folder's ".local/share/sivora/media-qc-venv/bin/python" when that is one, else "python3"
// on PATH; nothing when none is found.
std::optional<std::filesystem::path> video_qc_python(const Env& env = ProcessEnv::instance());

// The interpreter of the identity gate: SIVO_FACE_QC_PYTHON when it names a regular file, else the
// same fallbacks as the video gates.
std::optional<std::filesystem::path> face_qc_python(const Env& env = ProcessEnv::instance());

// The interpreter of the music-video scripts (the song analysis, the quality checks):
// SIVO_MEDIA_QC_PYTHON when it names a regular file, else the same fallbacks as the video gates.
std::optional<std::filesystem::path> media_qc_python(const Env& env = ProcessEnv::instance());

// One run of a media script of ours under media_qc_python, refused when it or its interpreter could
// be changed by another user; the error is why it did not run, `timed_out` is told apart.
Result<ProcessOutcome> run_media_script(const std::filesystem::path& script, std::vector<std::string> args,
                                        std::chrono::seconds limit,
                                        std::map<std::string, std::optional<std::string>> extra,
                                        const Env& env, const std::shared_ptr<CancelToken>& cancel);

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

// The human-style editor gate: "scripts/sivora_clip_critic.py" with the path, "--mode" and
// "performer" or "scene", "--min-score" "6". The verdict when it exited with 0 and said "keep":
// true, else the failure text quoting its reasons.
Result<nlohmann::json> run_video_editor_gate(const std::filesystem::path& video, bool performer,
                                             const std::shared_ptr<CancelToken>& cancel = nullptr,
                                             const Env& env = ProcessEnv::instance());

// The identity gate: "scripts/video_face_quality.py" with "--video", the path, one
// "--identity-image" per reference (each resolved inside the media folders, the same file once)
// and "--samples" "16". The report when it exited with 0 and said "ok": true, else the failure
// text; a reference outside the media folders, or none at all, runs nothing.
Result<nlohmann::json> run_identity_quality_gate(const std::filesystem::path& video,
                                                 const std::vector<std::string>& references,
                                                 const MediaFolderRoots& roots,
                                                 const std::shared_ptr<CancelToken>& cancel = nullptr,
                                                 const Env& env = ProcessEnv::instance());
// The identity gate against one reference.
Result<nlohmann::json> run_reference_identity_gate(const std::filesystem::path& video, const std::string& reference,
                                                   const MediaFolderRoots& roots,
                                                   const std::shared_ptr<CancelToken>& cancel = nullptr,
                                                   const Env& env = ProcessEnv::instance());

// The occupancy gate of shots that must show nobody: "scripts/video_human_presence_quality.py" with
// "--video", the path, "--sample-fps" "4". The report when it exited with 0 and said "ok": true,
// else the failure text counting the sampled frames where it found people.
Result<nlohmann::json> run_zero_human_presence_gate(const std::filesystem::path& video,
                                                    const std::shared_ptr<CancelToken>& cancel = nullptr,
                                                    const Env& env = ProcessEnv::instance());

// The string elements of a JSON array in order, others skipped; empty for anything else.
std::vector<std::string> json_array_strings(const nlohmann::json& value);

}  // namespace sivo::media
