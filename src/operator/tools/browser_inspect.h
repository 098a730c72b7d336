// browser_inspect: what a developer sees on opening a page (console errors and warnings, failed
// requests, uncaught page errors and a short summary of the page's structure), read by a small
// Python script driving headless Chromium through Playwright. A web address passes the one
// fetcher's screen; a local page (a path or a file:// address) must lie inside the run's working
// folder behind the file tools' path screen. Without a Python that can run, a local page is read
// statically instead, and the answer says it is structure only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/public_fetch.h"
#include "core/result.h"

namespace sivo::operator_ {

inline constexpr std::chrono::seconds kBrowserInspectLimit{180};

struct BrowserInspectServices {
  // The screen of a web address (the node's outbound policy).
  std::function<std::expected<ScreenedUrl, std::string>(std::string_view url)> screen_url;
  // The path screen of the file tools: a local page's absolute path inside the workspace, or why not.
  std::function<Result<std::filesystem::path>(std::string_view path)> resolve_path;
  std::filesystem::path script_dir;  // where the script is staged (the node's private temporary root)
  std::string python = "python3";    // SIVO_PYTHON, else python3
  std::chrono::milliseconds limit = kBrowserInspectLimit;
};

// The static reading of a local page (no browser): its problems and summary as the tool's JSON.
std::string static_inspect(const std::filesystem::path& page);

// The tool's answer for the target (a JSON text, or one error line).
std::string run_browser_inspect_tool(const BrowserInspectServices& s, std::string_view target);

}  // namespace sivo::operator_
