// The artifact build: a page request's deliverable handed to the agent kernel. The operator's entry
// calls build_artifact for a run's build and its repair builds. The build picks the page's path in
// the build folder, refuses what it cannot build, fills the kernel's ports (builder/node_kernel_ports.h),
// runs the kernel through the build wrapper (which puts back a page the kernel's last write
// gutted) and turns the kernel's outcome into the run's result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/builder/page_fallbacks.h"
#include "operator/builder/web_repair.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_::verify {
class BrowserProbes;
}

namespace sivo::operator_::builder {

// What the build of a deliverable is given.
struct BuildArtifactRequest {
  std::shared_ptr<RunContext> run;
  std::string task;
  std::string core_request;
  // The kernel's goal when the task is the run's request with something added after it (a repair
  // pass's note): the run's cleaned request with the same addition. Empty: the run's cleaned
  // request (`core_request`), the task being the run's request.
  std::string goal;
  std::filesystem::path build_dir;
  std::string model;
  uint16_t model_port = 0;
  uint16_t server_port = 0;
  std::vector<std::string> named_outputs;
  bool edits_existing_output = false;  // the dispatch's reading: the request edits a named output
  // An interactive page the run decided to have written whole (true) or step by step (false);
  // none: the builder's own choice.
  std::optional<bool> full_file_build;
  // The run's interactive page build: written whole with the clean build loop off, it is the
  // model-directed build loop's.
  bool interactive_page = false;
  // A kernel route: the kernel runs on this output as its locked artifact (none: without one),
  // whatever kind of file it is.
  bool kernel_route = false;
  std::optional<std::filesystem::path> kernel_output;
  // What an interactive page build that failed (not one that stopped short by its own report)
  // ships instead, as the run allows it.
  PageFallback page_fallback = PageFallback::none;
};

// The build's answer: its result, or why it cannot run.
struct BuildArtifactOutcome {
  std::optional<OperatorResult> result;
  std::string cannot_run;
  // Set when a fallback made the result: the label its outcome is remembered under. Its result's
  // summary is already worded, failure or not.
  std::string fallback_label;
};

// The text of the build's answer when it could not run and gave no reason.
inline constexpr std::string_view kNoArtifactBuilder = "no artifact builder is installed in this node";

// The browser checks the builds run: the kernel's page check at completion and the page build
// loop's checks. The node makes one set with its page verifier (node_page_checks) and puts it in
// the services table; a table without one builds without a browser. A check the set does not have
// is not run: `has` says which it has, and the plain set (this class itself) has none.
enum class WebCheck {
  page_check,
  render,
  gameplay,
  behavior,
  behavior_probe,
  walk,
  gameplay_record,
  record_finalize,
  look,
  richness,
  compare_screenshots,
  judge_visual_quality,
  review_screenshot,
  probes,
};

class BrowserChecks {
 public:
  virtual ~BrowserChecks() = default;
  virtual bool has(WebCheck check) const;
  // The page check the kernel asks at completion, with the id of the run it checks for.
  virtual boost::asio::awaitable<kernel::PageCheckVerdict> page_check(std::filesystem::path page,
                                                                      std::string request,
                                                                      std::string run_id) const;
  // The render check, ending on the run's cancel (as every check below that takes one); `run_id`
  // keys the check's record and the request-specifics gate's count to the run (the gate only when
  // `request_gate`).
  virtual boost::asio::awaitable<CheckResult> render(std::filesystem::path page, bool expect_canvas,
                                                     bool request_gate, std::string request,
                                                     std::string run_id,
                                                     std::shared_ptr<CancelToken> cancel) const;
  // The gameplay verifier.
  virtual boost::asio::awaitable<CheckResult> gameplay(std::filesystem::path page,
                                                       std::shared_ptr<CancelToken> cancel) const;
  // The behaviour verifier.
  virtual boost::asio::awaitable<CheckResult> behavior(std::filesystem::path page, bool is_game,
                                                       std::shared_ptr<CancelToken> cancel) const;
  // The behaviour probe of a finished page: the reason it failed, nothing when it passed or could
  // not judge.
  virtual boost::asio::awaitable<std::optional<std::string>> behavior_probe(
      std::filesystem::path page, std::shared_ptr<CancelToken> cancel) const;
  // The walk of a page like a user.
  virtual boost::asio::awaitable<WalkResult> walk(std::filesystem::path page,
                                                  std::shared_ptr<CancelToken> cancel) const;
  // The gameplay verifier's latest record of a page (what its last play-test found).
  virtual std::optional<nlohmann::json> gameplay_record(std::filesystem::path page) const;
  // Keeps, for the run's finalisation, that a check of the kind ran on a page or could not.
  virtual void record_finalize(std::string run_id, std::string_view kind, std::filesystem::path page,
                               bool ran) const;
  // The page-quality probe's look at a finished page (the ship gate's browser look).
  virtual boost::asio::awaitable<kernel::ShipPageLook> look(std::filesystem::path page,
                                                            std::shared_ptr<CancelToken> cancel) const;
  // The richness of a page rendered with a live drawing surface expected.
  virtual boost::asio::awaitable<std::optional<Richness>> richness(std::filesystem::path page,
                                                                   std::shared_ptr<CancelToken> cancel) const;
  // The vision model's choice between two screenshots of one request.
  virtual boost::asio::awaitable<std::optional<char>> compare_screenshots(std::filesystem::path a,
                                                                          std::filesystem::path b,
                                                                          std::string request) const;
  // The visual quality judge's warnings on a page screenshot.
  virtual boost::asio::awaitable<std::vector<std::string>> judge_visual_quality(
      std::optional<std::filesystem::path> shot) const;
  // The vision model's judgement of a page screenshot.
  virtual boost::asio::awaitable<std::optional<std::string>> review_screenshot(std::filesystem::path shot,
                                                                               std::string request) const;
  // The node's browser probes (their limit, Chromium and playwright-core), which the backend run
  // check shares; none: the backend runs without them and without its browser layer.
  virtual verify::BrowserProbes* probes() const;
};

using SharedBrowserChecks = std::shared_ptr<const BrowserChecks>;

// The checks of one run: every play of a page also leaves the gameplay verifier's record of it on
// the run's panel, as it leaves it for the ship gate's evidence.
SharedBrowserChecks with_gameplay_records(SharedBrowserChecks inner, std::shared_ptr<RunContext> run);

// The text, lower-cased, names a fight: fighter, fighting, arena, combat, battle, attack, enemy,
// opponent, health, shooter.
bool mentions_combat(std::string_view text);

// The model of an operator build's calls: the operator's choice of model, else the support model
// setting (in the database the services reach); empty when neither names one.
std::string resolve_operator_model(const OperatorServices& services, const RunContext& run);

// The run's request read as a page build reads it: a page build makes a page, so a read that
// names no kind of build reads as a game (when the build judged the request one) or a web page.
RequestRead page_build_read(RequestRead read, bool is_game);
// The page build expects a live canvas: its read says a real-time 3D web page or game.
bool page_build_expects_canvas(const RequestRead& read, bool is_game);
// What the run recorded of its request for the exit gate's completion checks: the read's answers,
// the things that each need their own picture and the features announced at the run's start.
verify::CompletionFacts run_completion_facts(OperatorRuns& runs, const RunContext& run,
                                             std::string_view core_request);

// The deliverable's path: the first named index.html, else the first named .html or .htm file
// (any case), else index.html; a relative one inside the build folder. An absolute one outside the
// home, temporary and build folders is built in the build folder: under its name when that ends in
// ".html" or ".htm" as written, else as index.html.
std::filesystem::path artifact_target_path(const BuildArtifactRequest& request);

// Runs the kernel for a build, guarding the ship-gate file: read before, restored after when the
// kernel left it broken.
boost::asio::awaitable<kernel::KernelOutcome> run_kernel_build(
    kernel::KernelPorts& ports, kernel::KernelRequest request,
    std::optional<std::filesystem::path> ship_gate);

// The kernel's outcome as the run's result: status, the closing text, the turns and the files.
OperatorResult kernel_result(const kernel::KernelOutcome& outcome);

// The browser checks in the state's services table; the plain set (none) when none is installed.
SharedBrowserChecks installed_browser_checks(const OperatorServices& services);

// The build of one deliverable: the kernel's ports filled from the state's services table (its
// model call and tool executor, its browser checks) and the node's stores. With the browser
// checks, a game the kernel finished is played and repaired before the exit gate lets it go, and
// with SIVO_CLEAN_BUILD_LOOP off a page is built step by step instead of by the kernel. Refused
// (`cannot_run`) without a run, a model, or the model call and tool executor.
boost::asio::awaitable<BuildArtifactOutcome> build_artifact(server::AppState& state,
                                                            BuildArtifactRequest request);

}  // namespace sivo::operator_::builder
