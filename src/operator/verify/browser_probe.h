// The runner of every browser probe: a Node script on playwright-core driving the system's
// Chromium, staged read-only in a fresh 0700 folder of the node's private temporary folder, run
// through the core process runner (own process group, allow-listed environment, time limit,
// cancel), under one process-wide limit on probes at once. When the run ends, for whatever
// reason, every process still mentioning the probe's folder (a browser that left the group) is
// killed and the folder removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/permit_pool.h"
#include "core/process.h"
#include "core/request_context.h"
#include "core/result.h"

namespace sivo::operator_::verify {

struct BrowserProbeConfig {
  std::filesystem::path node;                     // the node program
  std::filesystem::path modules_dir;              // a node_modules folder holding playwright-core and pngjs
  std::filesystem::path chromium;                 // SIVO_CHROMIUM_PATH, else /usr/bin/chromium
  // The pinned three.js copies the probes answer three addresses of `three_hosts` from.
  std::filesystem::path three_dir;
  std::string three_hosts;  // separated by spaces
  std::filesystem::path temp_root;                // the node's private temporary folder (0700)
  size_t concurrency = 2;                         // probes at once (SIVO_CHROMIUM_PROBE_CONCURRENCY)
  std::chrono::milliseconds render_settle{4000};  // wait after the load event (SIVO_RENDER_PROBE_SETTLE_MS)
  // The browser inspection's wait after the load event before it reads the page
  // (SIVO_INSPECT_PROBE_SETTLE_MS).
  std::chrono::milliseconds inspect_settle{1500};
  // The waits after a game or app page's load event before the gameplay and behaviour checks
  // start playing it (SIVO_GAMEPLAY_PROBE_SETTLE_MS, SIVO_BEHAVIOR_PROBE_SETTLE_MS).
  std::chrono::milliseconds gameplay_settle{2500};
  std::chrono::milliseconds behavior_settle{2200};
  // The wait after a fresh page's load event before the behaviour check starts a game without the
  // contract on it, for its input and idle runs and its direction probe; also the most each wait
  // of those runs waits beyond its window for the page's own animation frames
  // (SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS).
  std::chrono::milliseconds behavior_fresh_settle{1400};
  // The wait after the behaviour check activated one of the page's visible controls before it
  // reads the page again (SIVO_BEHAVIOR_PROBE_CLICK_MS).
  std::chrono::milliseconds behavior_click{650};
  // The behaviour check's play windows of a game without the contract in percent of their full
  // length (10-100, SIVO_BEHAVIOR_PROBE_PLAY_PERCENT); its sampling for an instant game over keeps
  // its own.
  int behavior_play_percent = 100;
  // The gameplay check's play windows in percent of their full length (10-100,
  // SIVO_GAMEPLAY_PROBE_PLAY_PERCENT); its sampling for an instant game over keeps its own.
  int gameplay_play_percent = 100;
  // The walkthrough's waits after a page's load event and after it activated one of the page's
  // controls, before it judges whether anything visible happened (SIVO_WALKTHROUGH_SETTLE_MS,
  // SIVO_WALKTHROUGH_CLICK_MS).
  std::chrono::milliseconds walkthrough_settle{900};
  std::chrono::milliseconds walkthrough_click{700};
  // The page check's waits (after the load, between its scroll steps, after a change of viewport
  // and after each click) in percent of their full length (10-100,
  // SIVO_PAGE_QUALITY_WAIT_PERCENT).
  int page_quality_wait_percent = 100;
  bool no_sandbox = false;  // Chromium refuses its sandbox as root
};

// The configuration from the environment: `data_dir` gives the private temporary folder,
// `modules_dir` the node_modules folder of the installation. Fails when the temporary folder
// cannot be made private; a missing node or Chromium is found out when a probe runs ("not run").
Result<BrowserProbeConfig> browser_probe_config(const Env& env, const std::filesystem::path& data_dir,
                                                const std::filesystem::path& modules_dir);
// The node_modules folder of the source checkout this binary was built from.
std::filesystem::path built_modules_dir();

// One probe's script and arguments.
struct ProbeRun {
  std::string_view script_name;  // file name of the staged script, e.g. "sivo_web_render_verify.mjs"
  std::string_view script_text;
  std::vector<std::string> args;  // after the script path
  std::chrono::seconds time_limit{60};
  std::shared_ptr<CancelToken> cancel;
  // The staged script is a module node imports before the first argument, which is then the
  // script that runs (`node --import <staged> <args...>`).
  bool import_staged = false;
};

class BrowserProbes {
 public:
  explicit BrowserProbes(BrowserProbeConfig config);
  const BrowserProbeConfig& config() const { return config_; }

  // Runs one probe to its end (blocking: call it from blocking work). The error is a probe that
  // could not start (staging failed, no node, cancelled while waiting for a permit); a probe that
  // ran, timed out or was cancelled is an outcome.
  Result<ProcessOutcome> run(const ProbeRun& run);

  // The pieces `run` is made of, for a probe that outlives one call (the persistent verifier):
  // a permit of the process-wide limit (none when cancelled while waiting), a fresh 0700 folder
  // holding the script and the module every probe script imports, read-only, and the environment a probe
  // child gets on top of the allow-listed one.
  std::optional<Permit> take_permit(const std::shared_ptr<CancelToken>& cancel);
  struct Staged {
    std::filesystem::path folder, script;
  };
  Result<Staged> stage(std::string_view script_name, std::string_view script_text);
  std::map<std::string, std::optional<std::string>> child_environment(
      const std::filesystem::path& folder) const;

 private:
  BrowserProbeConfig config_;
  std::shared_ptr<PermitPool> permits_;
};

// Kills (SIGKILL) every process of ours whose command line contains `marker`; the number killed.
size_t kill_processes_mentioning(std::string_view marker);

}  // namespace sivo::operator_::verify
