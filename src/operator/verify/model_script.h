// A model-written verification script (verify.mjs) run in the browser probes' sandbox: staged
// nothing of its own, it runs as `node --import <shim> <script> <page>` under the probes' one
// launch limit, its "playwright" and "@playwright/test" imports answered by the installation's
// playwright-core, its browser the system's Chromium with no network but file:// pages. Exit 0
// passes; another exit fails with the script's output; a script that could not run (no browser,
// an import the shim does not answer, a time-out, a cancel) is not judged.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/process.h"
#include "core/request_context.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_::verify {

struct ModelScriptVerdict {
  enum class Status { passed, failed, not_judged };
  Status status = Status::not_judged;
  std::string text;
  // The run itself, when the script ran to its exit: its exit code and the trimmed tails of what
  // it printed on each stream.
  int exit_code = -1;
  std::string out, err;
  bool timed_out = false;
};

// Wraps the script's process into a sandbox with `writable_root` writable (the caller's shell
// sandbox, without network); nothing when no sandbox can run it here.
using ScriptSandbox = std::function<std::optional<ProcessSpec>(const ProcessSpec& spec,
                                                               const std::filesystem::path& writable_root)>;

// Blocking. With `sandbox`, the script runs inside it, its working folder (the page's folder) the
// one place it may write; a sandbox that cannot run leaves the script not judged, never run bare.
ModelScriptVerdict run_model_verify_script(BrowserProbes& probes, const std::filesystem::path& script,
                                           const std::filesystem::path& page,
                                           const std::shared_ptr<CancelToken>& cancel,
                                           std::chrono::seconds time_limit = std::chrono::seconds(120),
                                           const ScriptSandbox& sandbox = {});

}  // namespace sivo::operator_::verify
