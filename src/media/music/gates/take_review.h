// The production run's entries into a take's review and a shot's acceptance. The shot loop hands
// each take's generator result to review_take, which records the attempt, publishes the take as
// the active clip candidate, runs the continuation boundary gate for a shot that continues the
// previous one, then the clip gates, and says whether the shot has enough passing takes to choose
// from. accept_shot makes the chosen take the shot's clip and rebuilds the live master.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "media/music/gates/clip_gates.h"
#include "media/music/gates/take_record.h"
#include "media/music/run/run_context.h"

namespace sivo::media::music {

// What the review reads of the shot being rendered (set up by the shot loop).
struct TakeShot {
  uint32_t shot_index = 0;
  nlohmann::json shot;  // the plan's shot record ("shot_id", "transition", "duration", "lyric", ...)
  // The previous accepted clip's final frame (the continuity frame), when the shot has one.
  std::optional<std::filesystem::path> continuity_frame;
  TakeGateShot gates;  // its gate inputs; the polish follows the run's settings
};

// What comes after a reviewed take: another take, or the choice among the passing ones (the shot
// has `candidate_target` of them).
enum class TakeVerdict { next_take, choose_accepted };

// The project's asset archive (files a copy under a section folder of the project).
using ProjectArchive = TakeGateKit::Archive;

// Reviews one take of the shot; its attempt record joins `takes.attempts`, a passing take joins
// `takes.candidates`, and the record is saved at each step the user may watch.
boost::asio::awaitable<TakeVerdict> review_take(RunContext& ctx, ShotTakes& takes, const TakeShot& shot,
                                                uint32_t take_index, int64_t seed, nlohmann::json result,
                                                ProjectArchive archive);

// Accepts the chosen candidate as the shot's clip: archived into the project's clips folder, added
// to the edit list and to the record's `accepted_clips`, then the live master is rebuilt. An
// archive that fails ends the run (the job failed, naming the shot).
boost::asio::awaitable<PhaseResult> accept_shot(RunContext& ctx, ShotTakes& takes, const TakeShot& shot,
                                                const TakeCandidate& chosen, nlohmann::json& edit_list,
                                                ProjectArchive archive);

// Rebuilds the live master from the edit list and the run's archived song (`/sources/song`),
// records the outcome and saves the record. A failure is only recorded.
boost::asio::awaitable<void> update_live_master(RunContext& ctx, const nlohmann::json& edit_list);

}  // namespace sivo::media::music
