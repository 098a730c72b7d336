// A run that ended "partial" because its play-test could not confirm the game plays gets up to two
// repair builds aimed at that one problem, each followed by a fresh final status decision.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "operator/run/final_status.h"
#include "operator/run/operator_result.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_ {

// What the play-test found, from a run's summary: the text after "could not confirm it plays: ", up
// to ". Open it" when that follows, trimmed and without trailing full stops; none when the phrase
// is absent or the reason is empty or longer than 300 bytes.
std::optional<std::string> play_test_reason(std::string_view summary);

// What a repair pass adds to the run's request: the play-test's finding and the one fix it asks for.
std::string play_test_repair_note(std::string_view reason, std::string_view page);

// What a repair build is run with.
struct PlayTestRedrive {
  std::shared_ptr<RunContext> run;
  std::string model;
  uint16_t model_port = 0;
  uint16_t server_port = 0;
};

// Repair pass `pass` of `page`: one build of it through the kernel, the page its only named output,
// whose task is the run's request with `note` after it, and whose goal is the run's cleaned request
// with the same note. The build's result; none when the build could not run, said in a log line
// under `tag` ("[Operator]", "[PageCheck]").
boost::asio::awaitable<std::optional<OperatorResult>> run_page_repair_pass(
    server::AppState& state, const PlayTestRedrive& how, std::string note, std::filesystem::path page,
    std::string_view tag, unsigned pass);

// The run's status decision, made again after a repair: what it found.
using StatusDecision = std::function<boost::asio::awaitable<FinalStatusVerdict>(OperatorResult& result)>;

// What the play-test found that a repair pass works from: the decision's verdict that the game's
// play is unconfirmed, else the phrase a build's own summary carries; none when neither holds.
std::optional<std::string> play_test_problem(const FinalStatusVerdict& verdict, std::string_view summary);

// While fewer than two repair passes were made (`repair_passes` counts them for the whole run), the
// run is "partial" with a play-test problem (the decision's verdict, or the phrase in a build's
// summary), the request makes a deliverable and no stop was asked: one repair build on the run's
// page, then the status decided again. A build that cannot run ends the passes with a log line.
boost::asio::awaitable<void> redrive_play_test(server::AppState& state, const PlayTestRedrive& how,
                                               const StatusDecision& decide, FinalStatusVerdict verdict,
                                               uint8_t& repair_passes, OperatorResult& result);

}  // namespace sivo::operator_
