// A model-written verification script (verify.mjs) run in the browser probes' sandbox: staged
// nothing of its own, it runs as `node --import <shim> <script> <page>` under the probes' one
// launch limit, its "playwright" and "@playwright/test" imports answered by the installation's
// playwright-core, its browser the system's Chromium with no network but file:// pages. Exit 0
// passes; another exit fails with the script's output; a script that could not run (no browser,
// an import the shim does not answer, a time-out, a cancel) is not judged.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/request_context.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_::verify {

struct ModelScriptVerdict {
  enum class Status { passed, failed, not_judged };
  Status status = Status::not_judged;
  std::string text;
};

// Blocking.
ModelScriptVerdict run_model_verify_script(BrowserProbes& probes, const std::filesystem::path& script,
                                           const std::filesystem::path& page,
                                           const std::shared_ptr<CancelToken>& cancel,
                                           std::chrono::seconds time_limit = std::chrono::seconds(120));

}  // namespace sivo::operator_::verify
