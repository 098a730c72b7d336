// What a read of a music-video project checks on the way: a "completed" claim stands only with a
// shipped review, the eight-frame proof, every gate passed and the published file on disk; a
// production whose job has not moved for longer than the stale window, while nobody renders, is
// taken up again from its accepted clips.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/env.h"
#include "media/jobs/media_job.h"

namespace sivo::media::music {

// How long a production's job may go without an update before a read treats the run as dead:
// SIVO_MUSIC_VIDEO_STALE_MS (two hours by default).
int64_t music_video_stale_ms(const Env& env);

// True when the job or the project says "completed".
bool claims_completion(const MediaJobRecord& job, const nlohmann::json& project);
// Why a completion claim does not stand (the review, the proof, the gates, the published final
// and its archived master, checked on disk); none when it stands.
std::optional<std::string> completion_verdict(const nlohmann::json& project);
// Fails the job and the project with the verdict: a completed job loses its artifact; a null
// project becomes an object holding the status and phase.
void fail_unproven_completion(MediaJobRecord& job, nlohmann::json& project, const std::string& verdict,
                              int64_t now_ms);

// True when the job is still open, the project has not ended, and the job's last update lies more
// than `stale_ms` before `now_ms`.
bool production_looks_stale(const MediaJobRecord& job, const nlohmann::json& project, int64_t now_ms,
                            int64_t stale_ms);
// Sets the job preparing and the project queued for a resumed run that keeps the accepted clips.
void mark_production_recovered(MediaJobRecord& job, nlohmann::json& project, int64_t now_ms);

inline constexpr std::string_view kStillRenderingPhase =
    "A long native take is still rendering; the durable project remains resumable";

}  // namespace sivo::media::music
