// The backend verifier: a Node.js web project the operator built is installed, started on a free
// loopback port and asked over HTTP, inside the node's sandbox (the project folder writable, no
// network at all). A staged Python script does the run and prints one JSON verdict; node and npm
// come from the node's PATH or the configured programs (SIVO_NODE, SIVO_NPM), never from anyone's
// home folder. The full mode also loads the project's page in headless Chromium against the
// running server, inside the same sandbox (the browser layer); a run holds one permit of the
// node's browser probe limit while it runs. Blocking: call from blocking work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_context.h"
#include "operator/code_checks/check_report.h"

namespace sivo::operator_::verify {
class BrowserProbes;
}

namespace sivo::operator_::code_checks {

// What the required route must answer; `route` empty: no required route.
struct BackendRouteContract {
  std::string route;
  std::optional<uint16_t> status;
  std::optional<std::string> body;
  std::optional<std::string> content_type;    // the media type, without parameters
  std::optional<uint16_t> other_status;       // every other route and method must answer this
  std::optional<std::string> handler_module;  // relative to the entry file's folder
};

struct BackendVerdict {
  std::string detail;
  bool ok = false;
  bool exercised = false;  // the project really ran (false when the script skipped it)
};

struct BackendVerifyServices {
  const Env& env;
  SandboxWrap sandbox;             // none: the verifier does not run
  std::filesystem::path temp_dir;  // where the script is staged (visible inside the sandbox)
  std::chrono::milliseconds light_limit{45'000};
  std::chrono::milliseconds full_limit{240'000};
  // The node's browser probes: a run holds one permit of their process-wide limit while it runs,
  // and the full mode's browser layer drives their Chromium with their playwright-core (that
  // folder must be readable inside the sandbox). None: no limit, and the layer is skipped.
  verify::BrowserProbes* probes = nullptr;
  // The browser layer's waits: after the page loaded (SIVO_BACKEND_BROWSER_SETTLE_MS) and after
  // its add button was clicked (SIVO_BACKEND_BROWSER_CLICK_MS).
  std::chrono::milliseconds browser_settle{3000};
  std::chrono::milliseconds browser_click{1800};
  // Told of a verdict that passed a project that really ran; none: not recorded.
  std::function<void(const BackendVerdict&)> record_pass;
  // The run's cancel: it ends the wait for a permit and the run itself (no verdict); none: never.
  std::shared_ptr<CancelToken> cancel;
};

// The browser layer's waits from the environment (the defaults above, clamped to 0..60000 ms).
void read_backend_browser_waits(const Env& env, BackendVerifyServices& services);

// The folder directly holds package.json, server.js, app.js, index.js or main.js.
bool has_node_project_files(const std::filesystem::path& folder);

// Nothing when the folder is no Node project or the script could not be staged or started.
std::optional<BackendVerdict> run_backend_verifier(const BackendVerifyServices& services,
                                                   const std::filesystem::path& folder, bool light,
                                                   const std::optional<BackendRouteContract>& contract);

// The verdict from the script's standard output (its last line is the JSON report).
BackendVerdict read_backend_report(std::string_view output);

// Deletes the regular files named `names` in the folder and its sub-folders (at most 8 levels,
// no links followed, dependency and build folders skipped).
void remove_staged_verify_files(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                int depth = 0);

// The backend run check at completion (the full mode when `full`, else the light one): the
// failure text when a backend in the folder was run and did not work; nothing when it worked, was
// skipped or could not be run. Logs the outcome.
std::optional<std::string> backend_run_check_failure(const BackendVerifyServices& services,
                                                     const std::filesystem::path& folder, bool full = false);

}  // namespace sivo::operator_::code_checks
