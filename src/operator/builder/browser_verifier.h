// The task-specific browser verifier of a finished page: a model writes a small Playwright test,
// verify.mjs, beside the page (two attempts at most, each held to a size and shape limit); the
// test runs with node against the page and its exit code decides; a game that passes its test
// also passes the deterministic render, play and behaviour gates. When the model gives no usable
// test, the built-in checks stand in (the browser smoke check, or the enforced play check of a
// game). The kernel drives the page with it against its test-first acceptance properties.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "operator/kernel/test_first.h"
#include "operator/run/run_context.h"

namespace sivo::operator_ {
struct OperatorServices;
}

namespace sivo::operator_::builder {

class BrowserChecks;

struct BrowserVerifierRequest {
  std::string model;
  std::string task;
  std::filesystem::path artifact_path;
  std::string artifact_source;
  std::string prior_failure;     // the previous failing run's output; empty on a first run
  std::string acceptance_block;  // the numbered acceptance properties, or empty
  uint8_t attempt_label = 1;     // the caller's count of verifier attempts
  bool expect_canvas = false;    // a real-time 3D page or game: a live canvas is expected
  bool is_game = false;
  bool realtime_3d_game = false;  // the run's request read says a real-time 3D game
  bool makes_game = false;        // the run's request read says the task makes a game
};

struct BrowserVerifierOutcome {
  // `not_run`: the verifier itself could not work (its model call, its file, node, the browser,
  // the sandbox); it says nothing about the page.
  enum class Kind { passed, no_verdict, failed, not_run };
  Kind kind = Kind::not_run;
  std::string text;
};

// One run of the written test: `ran` with its exit code and output; `timed_out` when it outlived
// its limit; otherwise it could not run, with the reason.
struct VerifierScriptRun {
  enum class Status { ran, timed_out, not_run };
  Status status = Status::not_run;
  int exit_code = -1;
  std::string out, err;
  std::string reason;
};

// What the verifier reaches of the node: the run's model, the test run, the browser checks and
// the run's panel.
class BrowserVerifierPorts {
 public:
  virtual ~BrowserVerifierPorts() = default;
  // One model call: the provider's JSON reply.
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  // Runs `node <script> <page>` from the page's folder under the limit.
  virtual boost::asio::awaitable<VerifierScriptRun> run_script(std::filesystem::path script,
                                                               std::filesystem::path page,
                                                               std::chrono::seconds limit) = 0;
  // The render check: the failure text, nothing when it rendered or could not be judged.
  virtual boost::asio::awaitable<std::optional<std::string>> render_failure(std::filesystem::path page,
                                                                            bool expect_canvas);
  // The play check of a game and the behaviour verifier in game mode (a page carrying its own
  // behaviour hooks): the failure text, nothing when it passed or could not be judged. Without
  // the check (the plain answer): nothing, that gate is left out.
  virtual boost::asio::awaitable<std::optional<std::string>> gameplay_failure(std::filesystem::path page);
  virtual boost::asio::awaitable<std::optional<std::string>> game_behavior_failure(
      std::filesystem::path page);
  // One panel event.
  virtual void emit(nlohmann::json event) = 0;
};

// The model request of one attempt (1 or 2) with the retry note of the attempt before.
nlohmann::json verifier_writer_body(const BrowserVerifierRequest& request, int attempt,
                                    std::string_view retry_note);

// The file body a model reply carries for `target`: a write_file call's content (the call for
// the target path first, else the first write_file call), else the fenced code, with leftover
// tool-call wrappers, a language line and a line naming the file removed. For a Python file an
// "assert x should raise E" line becomes a pytest.raises block and a comparison written inside a
// call ("assert eq(a == 1)") moves out of it, unless that line stands as it is in `baseline` (the
// file before the model's answer).
std::string file_body_from_reply(std::string_view reply, std::string_view target,
                                 std::string_view baseline = {});
// Reading left to right, the opened (, [ and { (one count for all three) never fall below the
// closed ones and end equal to them.
bool brackets_balanced(std::string_view text);

// Whether a candidate verify.mjs may run: at least 80 bytes after trimming, no "<tool_call>",
// at most 9000 bytes and 180 lines. A refused candidate's retry note for the next attempt.
struct VerifierCandidate {
  bool accepted = false;
  std::string retry_note;
};
VerifierCandidate judge_verifier_candidate(std::string_view candidate);

// The trimmed standard output and standard error, a line feed between them when both have text.
std::string combined_verifier_output(std::string_view out, std::string_view err);

// The time limit of the test: 600 seconds for a live canvas or a game, else 180.
std::chrono::seconds verifier_time_limit(const BrowserVerifierRequest& request);

boost::asio::awaitable<BrowserVerifierOutcome> run_browser_verifier(BrowserVerifierPorts& ports,
                                                                    BrowserVerifierRequest request);

// The node's acceptance drive of a run's finished page: the verifier with the run's model, the
// node's render, play and behaviour checks on the run's cancel, and the test run with node in the
// run account's shell sandbox without network (the page's folder writable), holding one of the
// browser probes' permits, on the node the services table reaches. No sandbox or no browser
// probes: the drive does not run.
std::function<boost::asio::awaitable<kernel::AcceptanceVerdict>(kernel::AcceptanceDrive drive)>
node_acceptance_verifier(std::shared_ptr<OperatorServices> services, const std::shared_ptr<RunContext>& run,
                         std::string model, const std::shared_ptr<const BrowserChecks>& checks);

}  // namespace sivo::operator_::builder
