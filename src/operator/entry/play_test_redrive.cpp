#include "operator/entry/play_test_redrive.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "operator/builder/artifact_build.h"
#include "operator/entry/page_check_phase.h"
#include "operator/run/run_context.h"
#include "operator/text/request/aims.h"
#include "server/app_state.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlayTestPhrase = "could not confirm it plays: ";
constexpr uint8_t kRepairPasses = 2;
constexpr size_t kReasonMaxBytes = 300;

}  // namespace

std::optional<std::string> play_test_reason(std::string_view summary) {
  const size_t at = summary.find(kPlayTestPhrase);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = summary.substr(at + kPlayTestPhrase.size());
  if (const size_t open = rest.find(". Open it"); open != std::string_view::npos) rest = rest.substr(0, open);
  rest = text::trim(rest);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > kReasonMaxBytes) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> play_test_problem(const FinalStatusVerdict& verdict, std::string_view summary) {
  if (verdict.play_test_unconfirmed) {
    const std::string_view found = text::trim(*verdict.play_test_unconfirmed);
    if (found.empty() || found.size() > kReasonMaxBytes) return std::nullopt;
    return std::string(found);
  }
  return play_test_reason(summary);
}

std::string play_test_repair_note(std::string_view reason, std::string_view page) {
  return fmt::format(
      "\n\nRepair: I opened the page and tried its controls: {}. Fix that one thing in {} (keep everything "
      "else as it is; do not add self-test or verification code), then call task_complete.",
      reason, page);
}

boost::asio::awaitable<std::optional<OperatorResult>> run_page_repair_pass(
    server::AppState& state, const PlayTestRedrive& how, std::string note, std::filesystem::path page,
    std::string_view tag, unsigned pass) {
  // A repair is a new build of model turns: past the run's total limit from the ask it would only
  // hold the engine after the verdict is owed.
  if (const auto due = run_total_due(how.run.get()); due && state.auth.clock->steady_now() >= *due) {
    log::out(fmt::format("{} repair pass {}/2 not started: the run's total limit has run out", tag, pass));
    co_return std::nullopt;
  }
  builder::BuildArtifactRequest repair{.run = how.run,
                                       .task = how.run->request + note,
                                       .core_request = how.run->core_request,
                                       .goal = how.run->core_request + note,
                                       .build_dir = page.parent_path(),
                                       .model = how.model,
                                       .model_port = how.model_port,
                                       .server_port = how.server_port,
                                       .named_outputs = {page.string()},
                                       .kernel_route = true,
                                       .kernel_output = page};
  // Named awaitable: g++ 12 may destroy a temporary of a co_await expression twice.
  boost::asio::awaitable<builder::BuildArtifactOutcome> building =
      builder::build_artifact(state, std::move(repair));
  builder::BuildArtifactOutcome outcome = co_await std::move(building);
  if (!outcome.result)
    log::out(fmt::format(
        "{} repair pass {}/2 could not run: {}", tag, pass,
        outcome.cannot_run.empty() ? std::string(builder::kNoArtifactBuilder) : outcome.cannot_run));
  co_return std::move(outcome.result);
}

boost::asio::awaitable<void> redrive_play_test(server::AppState& state, const PlayTestRedrive& how,
                                               const StatusDecision& decide, FinalStatusVerdict verdict,
                                               uint8_t& repair_passes, OperatorResult& result) {
  const RunContext* run = how.run.get();
  while (repair_passes < kRepairPasses && result.status == "partial" &&
         request_makes_deliverable(run->core_request, run->request_read()) && !run_interrupt_requested(run) &&
         (verdict.play_test_unconfirmed || result.summary.find(kPlayTestPhrase) != std::string::npos)) {
    const std::optional<std::string> reason = play_test_problem(verdict, result.summary);
    if (!reason) co_return;
    const std::optional<std::string> page = first_page_of(result.files_changed);
    if (!page) co_return;
    const unsigned pass = ++repair_passes;
    log::out(fmt::format("[Operator] repair pass {}/2: {}", pass, *reason));
    emit_operator_event(run->events.get(), {{"type", "op_thinking"},
                                            {"label", "repairing what the play-test found: " + *reason}});
    // Named awaitable: g++ 12 may destroy a temporary of a co_await expression twice.
    auto repairing = run_page_repair_pass(state, how, play_test_repair_note(*reason, *page), fs::path(*page),
                                          "[Operator]", pass);
    const std::optional<OperatorResult> repaired = co_await std::move(repairing);
    if (!repaired) co_return;
    result.status = "done";
    result.summary = repaired->summary;
    auto deciding = decide(result);
    FinalStatusVerdict decided = co_await std::move(deciding);
    verdict = std::move(decided);
    log::out(fmt::format("[Operator] repair pass {}/2 -> {}", pass, result.status));
  }
}

}  // namespace sivo::operator_
