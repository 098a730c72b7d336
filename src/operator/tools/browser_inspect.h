// browser_inspect: what a developer sees on opening a page (console errors and warnings, failed
// requests, uncaught page errors and a short summary of the page's structure), read by a Node
// probe on playwright-core driving the system's Chromium, run as every browser probe is (the
// node's probe runner: its own folder, process group, permit, time limit and cancel). A web address
// passes the one fetcher's screen, and the browser reaches its host only at the checked address; a
// local page (a path or a file:// address) must lie inside the run's working folder behind the file
// tools' path screen. Without a browser that can run, a local page is read statically instead, and
// the answer says it is structure only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/public_fetch.h"
#include "core/request_context.h"
#include "core/result.h"
#include "operator/tools/browser_screenshot_tool.h"

namespace sivo::operator_ {
namespace verify {
class BrowserProbes;
}

inline constexpr std::chrono::seconds kBrowserInspectLimit{180};

struct BrowserInspectServices {
  // The screen of a web address (the node's outbound policy); none: no web address is opened.
  std::shared_ptr<const UrlScreen> screen;
  // The path screen of the file tools: a local page's absolute path inside the workspace, or why not.
  std::function<Result<std::filesystem::path>(std::string_view path)> resolve_path;
  // The node's browser probes; none: no browser here.
  verify::BrowserProbes* probes = nullptr;
  std::chrono::seconds limit = kBrowserInspectLimit;
  std::shared_ptr<CancelToken> cancel;  // the run's flag: a cancel ends the browser
};

// The static reading of a local page (no browser): its problems and summary as the tool's JSON.
std::string static_inspect(const std::filesystem::path& page);

// The tool's answer for the target (a JSON text, or one error line).
std::string run_browser_inspect_tool(const BrowserInspectServices& s, std::string_view target);

}  // namespace sivo::operator_
