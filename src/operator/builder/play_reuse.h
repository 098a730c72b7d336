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

// The gameplay verifier the reuse fronts: its play of a page, and its latest record of one.
class GameplayPlayer {
 public:
  virtual ~GameplayPlayer() = default;
  virtual boost::asio::awaitable<CheckResult> play(std::filesystem::path page,
                                                   std::shared_ptr<CancelToken> cancel) = 0;
  // The verifier's latest record of a page; nothing when it has none (the plain one keeps none).
  virtual std::optional<nlohmann::json> latest_record(std::filesystem::path page);
};

// The behaviour probe of a page.
class BehaviorProber {
 public:
  virtual ~BehaviorProber() = default;
  virtual boost::asio::awaitable<verify::BehaviorProbeOutcome> probe(std::filesystem::path page,
                                                                     std::shared_ptr<CancelToken> cancel) = 0;
};

// The render floor of a run's page (no uncaught errors; with `expects_canvas`, a live drawing
// surface), as the finished-artifact battery and the loop bottom ask it.
class PageRenderer {
 public:
  virtual ~PageRenderer() = default;
  virtual boost::asio::awaitable<run_gates::PageCheckVerdict> render(std::filesystem::path page,
                                                                     bool expects_canvas) = 0;
};

// The gameplay check with the reuse in front of it, over the player's records. Copies share one
// table; over no player it is empty (false).
class ReusedGameplay {
 public:
  ReusedGameplay() = default;
  explicit ReusedGameplay(std::shared_ptr<GameplayPlayer> player);
  explicit operator bool() const { return player_ != nullptr; }
  boost::asio::awaitable<CheckResult> check(std::filesystem::path page,
                                            std::shared_ptr<CancelToken> cancel) const;
  // The record of the verdict the page's bytes on disk got; the verifier's latest record of the
  // page when they got none.
  std::optional<nlohmann::json> record(std::filesystem::path page) const;

  struct Table;

 private:
  std::shared_ptr<GameplayPlayer> player_;
  std::shared_ptr<Table> kept_;
};

// The behaviour probe with the reuse in front of it: the reason the page failed, nothing when it
// passed or could not be judged. Over no prober it is empty (false).
class ReusedBehaviorProbe {
 public:
  ReusedBehaviorProbe() = default;
  explicit ReusedBehaviorProbe(std::shared_ptr<BehaviorProber> prober);
  explicit operator bool() const { return prober_ != nullptr; }
  boost::asio::awaitable<std::optional<std::string>> check(std::filesystem::path page,
                                                           std::shared_ptr<CancelToken> cancel) const;

  struct Table;

 private:
  std::shared_ptr<BehaviorProber> prober_;
  std::shared_ptr<Table> kept_;
};

// The render check with the reuse in front of it, per page bytes and canvas expectation; a check
// that could not run is not kept. Over no renderer it is empty (false).
class ReusedRender {
 public:
  ReusedRender() = default;
  explicit ReusedRender(std::shared_ptr<PageRenderer> renderer);
  explicit operator bool() const { return renderer_ != nullptr; }
  boost::asio::awaitable<run_gates::PageCheckVerdict> render(std::filesystem::path page,
                                                             bool expects_canvas) const;

  struct Table;

 private:
  std::shared_ptr<PageRenderer> renderer_;
  std::shared_ptr<Table> kept_;
};

}  // namespace sivo::operator_::builder
