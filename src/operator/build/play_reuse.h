// A repeated gameplay check or behaviour probe of an unchanged page is free: each check keeps, per
// page path, its last verdict with the SHA-256 of the bytes it judged (at most 64 paths; the table
// is emptied past that), and answers from it for as long as the file has not changed. Only the
// last verdict of a path is kept, so the gameplay verifier's latest record of a page is always the
// one the reused verdict came from. A check that could not judge the page is never kept.
// The finished-artifact battery at every completion claim, the ship gate and the page build's
// rounds thus play an unchanged page once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/request_context.h"
#include "operator/build/web_repair.h"
#include "operator/verify/behaviour_probe.h"

namespace sivo::operator_::build {

inline constexpr size_t kPlayVerdictsKept = 64;

using GameplayCheck = std::function<boost::asio::awaitable<CheckResult>(std::filesystem::path page,
                                                                        std::shared_ptr<CancelToken> cancel)>;
using BehaviourProbeRun = std::function<boost::asio::awaitable<verify::BehaviourProbeOutcome>(
    std::filesystem::path page, std::shared_ptr<CancelToken> cancel)>;
// The probe as the page checks ask it: the reason the page failed, nothing when it passed or could
// not be judged.
using BehaviourProbeCheck = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::filesystem::path page, std::shared_ptr<CancelToken> cancel)>;

// The gameplay check with the reuse in front of it; empty stays empty.
GameplayCheck verify_gameplay_with_reuse(GameplayCheck check);

// The behaviour probe with the reuse in front of it; empty stays empty.
BehaviourProbeCheck probe_behaviour_with_reuse(BehaviourProbeRun probe);

}  // namespace sivo::operator_::build
