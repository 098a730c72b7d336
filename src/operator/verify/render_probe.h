// The render probe: does a produced HTML page open in a real browser without script errors and
// show real content? Two cheap gates run first, in process: the request-specifics gate (the page
// holds what the user named, asked at most twice per task) and the syntax check of every inline
// script. Then the page is loaded in headless Chromium: by the long-lived verifier when it
// answers, else by a one-shot run of the staged render script. Every
// completed probe leaves a "browser check" record for its task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/request_context.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/persistent_verifier.h"
#include "operator/verify/site_finalize.h"

namespace sivo::http {
class BlockingPool;
}

namespace sivo::operator_::verify {

// Three optional fields: `failure` when the page failed (absent: passed, or not judged),
// `screenshot_path` when known, `probe_error` when the probe itself did not run or answer.
struct RenderProbeOutcome {
  std::optional<std::string> failure;
  std::optional<std::string> screenshot_path;
  std::optional<std::string> probe_error;
  // A clean render's screenshot measured: the share of lit pixels and the spread of brightness;
  // absent when either was not measured (a failed render, no image library).
  std::optional<std::pair<double, double>> richness;
  bool operator==(const RenderProbeOutcome&) const = default;
};

// A render reply ({"ok", "detail", "screenshot_path", ...}) read into an outcome.
RenderProbeOutcome read_render_probe_reply(const nlohmann::json& reply, const std::filesystem::path& page);
// An outcome with only `probe_error` set.
RenderProbeOutcome render_probe_unavailable(std::string message);

// The inline-script gate on a page's text: the failure text of the first inline script (code
// written in the page: no src, no data block) that does not parse, with its line in the file and the source region around it;
// nothing when every one parses. `label_stem` names the scripts for the parser
// ("<stem>-<n>.mjs", parsed as modules).
std::optional<std::string> inline_script_failure(std::string_view file_text, std::string_view label_stem);

// The request-specifics check of the operator run: an instruction naming what the page lacks of
// what the user asked for, or nothing.
using RequestSpecificsCheck =
    std::function<std::optional<std::string>(std::string_view request, std::string_view page)>;

struct RenderProbeRequest {
  std::filesystem::path path;  // the HTML file; its folder is served
  bool expect_canvas = false;  // a scene or game that must show a live drawing surface
  // The current operator request and task (absent and 0 outside a run).
  std::optional<std::string> request_text;
  uint64_t task_key = 0;
  RequestSpecificsCheck request_specifics;  // not set: the gate is skipped
  std::shared_ptr<CancelToken> cancel;
};

inline constexpr std::chrono::seconds kRenderProbeTimeLimit{60};

class RenderProbe {
 public:
  // Without a persistent verifier every check runs the one-shot script.
  RenderProbe(BrowserProbes& probes, SiteFinalizeStore& records, PersistentVerifier* service = nullptr)
      : probes_(probes), records_(records), service_(service) {}

  // Never fails: every problem ends in one of the outcome's fields. Blocking (a browser run): the
  // awaitable form runs it on the blocking pool.
  RenderProbeOutcome run_blocking(const RenderProbeRequest& request);
  boost::asio::awaitable<RenderProbeOutcome> run(http::BlockingPool& pool, RenderProbeRequest request);

 private:
  std::optional<std::string> request_specifics_failure(const RenderProbeRequest& request,
                                                       std::string_view page);
  RenderProbeOutcome browser_check(const RenderProbeRequest& request);
  std::optional<RenderProbeOutcome> service_check(const RenderProbeRequest& request);

  BrowserProbes& probes_;
  SiteFinalizeStore& records_;
  PersistentVerifier* service_;
  std::mutex spec_gate_mutex_;
  std::map<uint64_t, uint32_t> spec_gate_asks_;  // task key -> renders the gate has failed
};

}  // namespace sivo::operator_::verify
