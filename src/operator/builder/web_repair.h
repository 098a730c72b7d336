// The repair of a single-file web artifact that failed a browser check, and the exit gate a page
// passes before it ships.
//   - repair_web_artifact: the deterministic rewrite first, then a model's replacement of the one
//     region the failure points at (up to 3 attempts of 1 to 3 sampled candidates); a candidate is
//     kept only when the page passes the same browser checks again.
//   - run_runtime_repair: the convergence loop for a JavaScript runtime error (deterministic
//     rewrite, the region repair, a whole-file rewrite), bounded by 64 rounds and a wall budget,
//     ending at once on a cancel.
//   - run_artifact_exit_gate: render, repairs, the page's local assets and what the request asked
//     of it, the behaviour verifier with its repairs, and for a game the enforced gameplay check,
//     run again after every repair; a page that passes is shown to the visual quality judge, whose
//     problems are warnings only.
// A check that could not run is "not judged": it never passes a candidate and never fails the
// page; the gate reports it as a warning.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/run/run_context.h"
#include "operator/verify/completion_checks.h"
#include "operator/verify/failure_kinds.h"
#include "operator/verify/verdict.h"

namespace sivo::operator_::builder {

// One browser check's answer.
using CheckResult = verify::Verdict;

// One walk of a page like a user.
struct WalkResult {
  CheckResult check;    // failed: the issue lines of the controls that do not work
  size_t findings = 0;  // the controls exercised, after a control that also worked is dropped
  size_t issues = 0;    // of them, the ones that do not work
  std::optional<std::filesystem::path> screenshot;  // the walk's full-page screenshot
};

// A clean render's screenshot measured: the share of pixels whose R+G+B exceeds 40 and the
// standard deviation of that brightness, on the screenshot scaled to 200 x 130.
struct Richness {
  double lit = 0;
  double spread = 0;
};

// What the repairs use of the node: the browser checks, the vision judge, the image tool, the undo
// snapshot, the model and the panel. Every check is optional: `has_<check>` says whether the node
// offers it, and the repairs leave out what it does not. The plain answers are a node that offers
// none of them: each check is not judged ("no ... is installed"), nothing is measured, judged or
// made, no model answers and the panel is not told.
class WebRepairPorts {
 public:
  virtual ~WebRepairPorts() = default;

  // The render check of the page on disk. `request_gate`: the request-specifics gate runs too
  // (the exit gate keeps it; repair candidates skip it).
  virtual bool has_render() const;
  virtual boost::asio::awaitable<CheckResult> render(std::filesystem::path page, bool expect_canvas,
                                                     bool request_gate);
  // The gameplay verifier on the page on disk.
  virtual bool has_gameplay() const;
  virtual boost::asio::awaitable<CheckResult> gameplay(std::filesystem::path page);
  // The behaviour verifier on the page on disk (its controls, self-test and behaviour contract).
  // Fails with its failure lines; not judged when it could not run.
  virtual bool has_behavior() const;
  virtual boost::asio::awaitable<CheckResult> behavior(std::filesystem::path page, bool is_game);
  // The walk of the page like a user (each visible control activated once). Fails with the lines
  // naming the controls that do not work.
  virtual bool has_walk() const;
  virtual boost::asio::awaitable<WalkResult> walk(std::filesystem::path page);
  // The vision model's judgement of a page screenshot for the request: the visual problems, or
  // nothing when it looks good or could not be judged.
  virtual bool has_review_screenshot() const;
  virtual boost::asio::awaitable<std::optional<std::string>> review_screenshot(std::filesystem::path shot,
                                                                               std::string request);
  // The richness of the page rendered with a live drawing surface expected; the render refreshes
  // "<page>.shot.png". None when the page did not render cleanly or was not measured.
  virtual bool has_richness() const;
  virtual boost::asio::awaitable<std::optional<Richness>> richness(std::filesystem::path page);
  // The vision model's choice between two screenshots for the request: 'A', 'B', or none (a tie,
  // no lane, no answer).
  virtual bool has_compare_screenshots() const;
  virtual boost::asio::awaitable<std::optional<char>> compare_screenshots(std::filesystem::path a,
                                                                          std::filesystem::path b,
                                                                          std::string request);
  // The visual quality judge's advisory warnings on a page screenshot.
  virtual bool has_judge_visual_quality() const;
  virtual boost::asio::awaitable<std::vector<std::string>> judge_visual_quality(
      std::optional<std::filesystem::path> shot);
  // Makes one picture at `out` with the local image tool: the error when it could not.
  virtual bool has_make_image() const;
  virtual boost::asio::awaitable<std::optional<std::string>> make_image(std::string prompt, uint32_t width,
                                                                        uint32_t height,
                                                                        std::filesystem::path out);
  // The node's undo snapshot of files about to be written: its log line (a line beginning "Undo
  // snapshot warning:" when the old content was not saved).
  virtual bool has_take_undo_snapshot() const;
  virtual boost::asio::awaitable<std::optional<std::string>> take_undo_snapshot(std::vector<std::string> paths);
  // One model call: the provider's JSON reply.
  virtual bool has_call_model() const;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body);
  // One panel event.
  virtual void emit(nlohmann::json event);

  // The run's written files, where a page the build writes whole is recorded; none: not recorded.
  RunList<std::string>* written_files = nullptr;
  std::shared_ptr<CancelToken> cancel;
  const Env* env = nullptr;  // the settings the loops read; none: the process's
  // The time the loops spend in the browser checks, for the benchmark; optional.
  std::chrono::steady_clock::duration* check_time = nullptr;
  const Clock* clock = &SystemClock::instance();  // the node's clock the loops time themselves on
};

struct WebRepairJob {
  std::string model;
  std::string task;
  std::filesystem::path path;
  std::string content;  // the starting text
  std::string failure;
  bool expect_canvas = false;
  bool is_game = false;
  bool check_gameplay = false;
  // The page is a canvas game on the verified 2D path: every candidate gets the plumbing prelude.
  bool verified_2d = false;
  std::vector<std::string>* touched_files = nullptr;
  std::optional<std::string>* syntax_rejection = nullptr;
  // What the accepted repair was, for the build's report ("deterministic web repair: ...",
  // "region repair of gameplay-terminal lines 88-93").
  std::vector<std::string>* repairs = nullptr;
};

// The reply text of a model call: "/message/content", else the OpenAI wire's first choice.
std::string model_reply_text(const nlohmann::json& reply);
// The hint of the first known-fix row whose pattern the lower-cased failure holds.
std::optional<std::string> known_fix_hint(std::string_view failure);
std::string known_fix_hint_block(std::string_view failure);
// The failure reports a JavaScript error (an uncaught exception, a syntax or type error).
using verify::is_js_runtime_error;
bool html_looks_truncated(std::string_view text);
// "SyntaxError: ..." for the first inline script of a page that does not parse; none when all parse.
std::optional<std::string> first_inline_script_syntax_error(std::string_view page);
bool runtime_failure_lacks_location(std::string_view failure);
// The failure says the page's behaviour contract (its state and actions hooks) is missing.
bool is_contract_missing_failure(std::string_view failure);
// The failure says the page's hooks ran but may not reflect the live state (a dead control, a
// control or action without a transition, a failed self-test, missing state properties).
bool is_hook_wiring_failure(std::string_view failure);
// The page defines both window.__sivoState and window.__sivoActions.
bool has_behavior_contract_hooks(std::string_view page);
// The body of one repair model call.
nlohmann::json repair_request(const std::string& model, std::string system, std::string user,
                              double temperature, int64_t num_predict);

// Nothing when the page now on disk passes render, then the behaviour check (when the ports have
// one; game mode for a game), then (game) gameplay; else the first failure.
// A check that could not run is returned as not judged.
boost::asio::awaitable<CheckResult> verify_repair_candidate(WebRepairPorts& ports,
                                                            const std::filesystem::path& path,
                                                            bool expect_canvas, bool is_game,
                                                            bool check_gameplay);

// The accepted text (already on disk), or nothing.
boost::asio::awaitable<std::optional<std::string>> repair_web_artifact(WebRepairPorts& ports,
                                                                       WebRepairJob job);

// The runtime loop's bounds: 64 rounds; SIVO_RUNTIME_REPAIR_WALL_SECS (2,592,000 s) of wall time.
struct RuntimeRepairLimits {
  uint32_t max_rounds = 64;
  std::chrono::seconds wall{2'592'000};
};
RuntimeRepairLimits runtime_repair_limits(const Env& env);
// Without limits given, they are read from the ports' settings.
boost::asio::awaitable<std::optional<std::string>> run_runtime_repair(
    WebRepairPorts& ports, WebRepairJob job, std::optional<RuntimeRepairLimits> limits = std::nullopt);

struct ExitGateRequest {
  std::string goal;
  std::filesystem::path path;
  std::string model;  // the repair model; empty: no model repair
  bool expect_canvas = false;
  bool is_game = false;
  // The behaviour verifier judges the page (always for a game).
  bool behavior_gate = false;
  // The page must compose from the verified 2D plumbing helpers.
  bool verified_2d = false;
  // What the run recorded of its request, which the page must deliver.
  verify::CompletionFacts completion;
  std::vector<std::string>* touched_files = nullptr;
  std::vector<std::string>* repairs = nullptr;
};
struct ExitGateOutcome {
  bool passed = false;
  std::string text;
  std::vector<std::string> warnings;  // among them every check that was not judged
  bool unjudged = false;              // a check the gate needed could not run
};
boost::asio::awaitable<ExitGateOutcome> run_artifact_exit_gate(WebRepairPorts& ports,
                                                               ExitGateRequest request);

}  // namespace sivo::operator_::builder
