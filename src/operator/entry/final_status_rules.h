// The whole final status decision of a run: the fixed rules of run/final_status first, then the
// rules that await a check on disk or in a browser (a page's render, a game's play-test, a compile
// check or a test run) and the check of the files the request promised. A run that stopped short
// is lifted only by what this run itself left behind; a finished-looking game is held to a
// play-test before it may stay "done".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "operator/run/final_status.h"
#include "operator/run/operator_result.h"
#include "operator/verify/verdict.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct RunContext;

// A game page's play-test: the verifier's verdict, and whether what the run recorded of the play
// shows the game answering to play (a pass needs both).
struct PlayTestVerdict {
  verify::Verdict verdict;
  bool evidence_played = false;
};

// The checks the decision awaits. A check whose `has_` answers false is one the node does not
// have: it gives no evidence, in the way each rule says (the plain one has none).
class FinalStatusChecks {
 public:
  virtual ~FinalStatusChecks() = default;
  // The render check of a page.
  virtual bool has_render() const { return false; }
  virtual boost::asio::awaitable<verify::Verdict> render(std::filesystem::path page) const;
  // The play-test of a game's page.
  virtual bool has_play_test() const { return false; }
  virtual boost::asio::awaitable<PlayTestVerdict> play_test(std::filesystem::path page) const;
  // The compile check's report of one Python file ("Syntax OK" in it is a pass).
  virtual bool has_compile_python() const { return false; }
  virtual boost::asio::awaitable<std::string> compile_python(std::filesystem::path file) const;
  // The tests of a folder: passed and the report.
  virtual bool has_run_tests() const { return false; }
  virtual boost::asio::awaitable<std::pair<bool, std::string>> run_tests(std::filesystem::path folder) const;
};

// The node's checks for the run: its browser checks on the run's cancel, its code checks.
std::unique_ptr<FinalStatusChecks> node_final_status_checks(server::AppState& state,
                                                            std::shared_ptr<OperatorServices> services,
                                                            std::shared_ptr<RunContext> run);

// The decision over the result, in rule order: the fixed rules; a page that renders cleanly lifts
// an "incomplete" run; a run that stopped short whose requested files this run wrote with real
// content (and that compile or pass their tests, for Python) is lifted, to "partial" when a file
// was already there and this run did not change it; a "done" game must pass its play-test, a game
// that renders but does not confirm it plays is "partial" (the verdict says what was found); a
// "done" run whose deliverable is not what its name promises, that recorded no write or none of the
// files it was asked for, or whose promised file is missing is "incomplete".
boost::asio::awaitable<FinalStatusVerdict> decide_final_status(const FinalStatusInputs& inputs,
                                                               const FinalStatusChecks& checks,
                                                               OperatorResult& result);

}  // namespace sivo::operator_
