// The shot loop of a production run: the shots of the plan in order, each one that lacks an
// existing accepted clip rendered in takes (each its own seed and, from the second on, a
// correction of what the gates disliked) until enough takes pass the gates, the best accepted;
// a continuing shot opens on the last planned frame of the previous shot's clip. The loop stops
// after the run's batch of new clips, or when a continuing shot has no previous clip yet; a shot
// no take passes, or a continuity frame that cannot be made, ends the run failed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "media/music/run/run_context.h"
#include "media/music/shots/shot_takes.h"

namespace sivo::media::music {

// What the gates stage does with a shot's takes: it reviews each take's generator result (the
// attempt record, the boundary gate of a continuing shot, the clip gates and the polish), keeps
// the passing takes, and accepts the best one as the shot's clip (archived into the project's
// clips, added to `accepted_clips` and the run's edit list, the live master rebuilt, and
// `ctx.accepted_this_run` counted up).
class ShotReview {
 public:
  virtual ~ShotReview() = default;
  // A new shot begins: the previous shot's takes are forgotten.
  virtual void begin_shot(RunContext& ctx, const ShotSetup& shot) = 0;
  // Reviews take `take` (from 0); true when the shot has as many passing takes as it wants.
  virtual boost::asio::awaitable<bool> review_take(RunContext& ctx, const ShotSetup& shot, uint32_t take,
                                                   int64_t seed, nlohmann::json result) = 0;
  // The previous take's failure text (after a passing take, the note asking for a stronger one).
  virtual std::string previous_failure() const = 0;
  virtual bool has_passing_take() const = 0;
  // The attempt records of the shot's takes so far.
  virtual nlohmann::json attempts() const = 0;
  // Accepts the best passing take; an ended run (the clip could not be filed) ends the loop.
  virtual boost::asio::awaitable<PhaseResult> accept_best_take(RunContext& ctx, const ShotSetup& shot) = 0;
};

// One render of the video runner: a request in, its JSON result out (an object with "error", or
// the result naming the file).
using TakeGenerator = std::function<boost::asio::awaitable<nlohmann::json>(nlohmann::json request)>;
// The run's generator: the video runner under the run's own render lease and cancel token.
TakeGenerator run_take_generator(RunContext& ctx);

// What the installed runtimes allow this node (blocking file checks).
EngineReadiness video_engine_readiness(RunContext& ctx);

// One take's result: the request of its route through `generate`, or for the motion-plate route
// the plate and then the character replacement on it.
boost::asio::awaitable<nlohmann::json> render_take(RunContext& ctx, const TakeGenerator& generate,
                                                   TakeRoute route, const ShotSetup& shot,
                                                   const TakeInputs& take, const EngineReadiness& ready);

// The loop; Continue when it ended by itself (every shot covered, the batch full, or a continuing
// shot without its previous clip), Ended when the run ended in it.
boost::asio::awaitable<PhaseResult> render_missing_shots(RunContext& ctx, ShotReview& review,
                                                         const TakeGenerator& generate);

}  // namespace sivo::media::music
