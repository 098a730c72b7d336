// The shot loop's review in production: each take goes through the gates stage (the attempt
// record, the continuity boundary, the clip gates and the polish), and the best passing take is
// accepted as the shot's clip through it, archived into the project by the project's archive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "media/music/gates/take_record.h"
#include "media/music/gates/take_review.h"
#include "media/music/shots/shot_loop.h"

namespace sivo::media::music {

class GatedShotReview final : public ShotReview {
 public:
  void begin_shot(RunContext& ctx, const ShotSetup& shot) override;
  boost::asio::awaitable<bool> review_take(RunContext& ctx, const ShotSetup& shot, uint32_t take, int64_t seed,
                                           nlohmann::json result) override;
  std::string previous_failure() const override { return takes_.previous_failure; }
  bool has_passing_take() const override { return !takes_.candidates.empty(); }
  nlohmann::json attempts() const override { return takes_.attempts; }
  boost::asio::awaitable<PhaseResult> accept_best_take(RunContext& ctx, const ShotSetup& shot) override;

 private:
  ShotTakes takes_;
  TakeShot shot_;
};

}  // namespace sivo::media::music
