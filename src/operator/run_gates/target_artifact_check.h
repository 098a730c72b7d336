// The finished-artifact battery the kernel runs before it accepts that a build is finished: the
// target must exist; a page must render without errors and its behaviour must work (a keyboard
// game must be playable); any other code file must pass its automatic check and a script must
// print what the request says it prints; a backend beside the artifact must boot and answer. The
// first failure comes back as a text for the model; a check that cannot run counts as passed (only
// a definite negative fails), and the page's own completion check stays the kernel's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/run_context.h"
#include "operator/run_gates/page_verdict.h"

namespace sivo::operator_::run_gates {

// One run of a finished script for the output assertion.
struct ScriptRunRequest {
  std::string program;  // python3, node or bash
  std::filesystem::path script;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::chrono::milliseconds time_limit{5000};
};
struct ScriptRunOutcome {
  bool timed_out = false;
  std::string out;  // standard output
};

// The checks the battery asks. Each plain answer is a check that cannot run here: a page check
// that did not run, no code report, a script that could not start, no backend failure.
class ArtifactCheckPorts {
 public:
  virtual ~ArtifactCheckPorts() = default;
  // The render check of a page (no uncaught errors is the floor); a game or scene must show a live
  // drawing surface.
  virtual boost::asio::awaitable<PageCheckVerdict> render(std::filesystem::path page, bool expects_canvas);
  // The playability probe of a keyboard game.
  virtual boost::asio::awaitable<PageCheckVerdict> playability(std::filesystem::path page);
  // The behaviour probe of any other page: its core feature works when tried.
  virtual boost::asio::awaitable<PageCheckVerdict> behavior(std::filesystem::path page, std::string request);
  // The automatic code check of a file: its report; nothing when no checker applies.
  virtual boost::asio::awaitable<std::optional<std::string>> code_check(std::filesystem::path file);
  // Runs a finished script; nothing when it could not start.
  virtual boost::asio::awaitable<std::optional<ScriptRunOutcome>> run_script(ScriptRunRequest run);
  // The backend run check of a folder: the failure text of a backend that was booted and did not
  // work; nothing otherwise. `full`: the target is the project's page, which is loaded in the
  // browser against the running server.
  virtual boost::asio::awaitable<std::optional<std::string>> backend_run_check(std::filesystem::path folder,
                                                                               bool full);
};

struct TargetArtifactChecks {
  ArtifactCheckPorts& ports;
  // How often this run has reported each failure text (the wording escalates on repeats); none: every
  // failure counts as the first.
  RepeatCounts* repeats = nullptr;
  // The run's read of its request: a task it reads as changing no files has no named deliverables.
  RequestRead read;
};

// The page names a canvas or a 3D engine ("<canvas", "webgl", "three.js", "three.min.js",
// "three.module" in the lower-cased source, or "THREE." as written).
bool page_expects_canvas(std::string_view source);
// A canvas or 3D page whose lower-cased source handles "keydown" and "keyup" and animates with
// "requestanimationframe" or "setinterval".
bool is_keyboard_realtime_game(std::string_view source);

// The one resource a request names: the subject of an app request, else the one name under
// "/api/" (nothing when it names several).
std::optional<std::string> requested_resource(std::string_view request);

// The backend failure as the model reads it: the repeat paragraph for the count this run has seen
// it, a concrete fix for a scaffold's EXAMPLES placeholder, and from the second time on the named
// deliverables that do not exist at all yet (none for a task `read` says changes no files).
std::string backend_failure_message(std::string_view failure, uint32_t repeats, std::string_view request,
                                    const std::optional<std::filesystem::path>& folder,
                                    const RequestRead& read);

// The battery: nothing when every applicable check passed (or no target was given), else the
// failure text.
boost::asio::awaitable<std::optional<std::string>> check_target_artifact(
    const TargetArtifactChecks& checks, std::optional<std::filesystem::path> target, std::string request);

}  // namespace sivo::operator_::run_gates
