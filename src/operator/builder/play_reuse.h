// A repeated gameplay check, behaviour probe or render check of an unchanged page is free: each
// check keeps its
// verdicts by page path and SHA-256 of the bytes it judged (at most 64; the table is emptied
// past that), and answers from them for as long as the file holds those bytes. A gameplay verdict keeps
// the verifier's record of the run that gave it, so the record read for a page is always the one
// of the verdict its bytes got. A check that could not judge the page, or whose page changed while
// it was judged, is never kept. The finished-artifact battery at every completion claim, the ship
// gate and the page build's rounds thus play an unchanged page once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/request_context.h"
#include "operator/builder/web_repair.h"
#include "operator/run_gates/page_verdict.h"
#include "operator/verify/behavior_probe.h"

namespace sivo::operator_::builder {

inline constexpr size_t kPlayVerdictsKept = 64;

using GameplayCheck = std::function<boost::asio::awaitable<CheckResult>(std::filesystem::path page,
                                                                        std::shared_ptr<CancelToken> cancel)>;
// The gameplay verifier's latest record of a page; nothing when it has none.
using GameplayRecord = std::function<std::optional<nlohmann::json>(std::filesystem::path page)>;
using BehaviorProbeRun = std::function<boost::asio::awaitable<verify::BehaviorProbeOutcome>(
    std::filesystem::path page, std::shared_ptr<CancelToken> cancel)>;
// The probe as the page checks ask it: the reason the page failed, nothing when it passed or could
// not be judged.
using BehaviorProbeCheck = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::filesystem::path page, std::shared_ptr<CancelToken> cancel)>;

struct ReusedGameplay {
  GameplayCheck check;
  // The record of the verdict the page's bytes on disk got; the verifier's latest record of the
  // page when they got none.
  GameplayRecord record;
};

// The gameplay check with the reuse in front of it, over the verifier's `latest` record; an empty
// check stays empty.
ReusedGameplay verify_gameplay_with_reuse(GameplayCheck check, GameplayRecord latest);

// The behaviour probe with the reuse in front of it; empty stays empty.
BehaviorProbeCheck probe_behavior_with_reuse(BehaviorProbeRun probe);

// The render floor of a run's page (no uncaught errors; with `expects_canvas`, a live drawing
// surface), as the finished-artifact battery and the loop bottom ask it.
using RenderCheck = std::function<boost::asio::awaitable<run_gates::PageCheckVerdict>(std::filesystem::path page,
                                                                                  bool expects_canvas)>;

// The render check with the reuse in front of it, per page bytes and canvas expectation; a check
// that could not run is not kept. Empty stays empty.
RenderCheck render_with_reuse(RenderCheck render);

}  // namespace sivo::operator_::builder
