// The operator's one-shot page tools: browser_open shows a page to the person in this device's
// default browser and photographs it for the model; browser_read reads a page's rendered text
// with a headless browser; open_studio_app and open_rarerorid open one of the node's own studio
// pages, or its workbench, in that browser. Every outside address passes the one outbound screen
// before anything opens or reads it; the node's own pages are addressed by the node itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/public_fetch.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/tools/browser_screenshot_tool.h"

namespace sivo::operator_ {

// Opens an address in the person's default browser: "Opened <url> in the browser", or
// "Error: could not open browser for <url>" when no browser could be started.
using BrowserOpener = std::function<std::string(const std::string& url)>;

// One picture of a screened address into a new file `target` (`pin` as BrowserScreenshotDeps has
// it), given up when it has not come within `limit`.
using TimedPageCapture =
    std::function<Status(const std::string& url, const std::string& pin, const std::filesystem::path& target,
                         uint32_t width, uint32_t height, std::chrono::milliseconds limit)>;

struct BrowserOpenDeps {
  std::shared_ptr<const UrlScreen> screen;
  BrowserOpener open;
  // The previews of the page (three standard sizes), taken headless after it was opened, into the
  // uploads folder, all of them within `limit` (SIVO_BROWSER_OPEN_TIMEOUT_SECS).
  TimedPageCapture capture;
  std::filesystem::path uploads;
  const Clock* clock = &SystemClock::instance();
  std::chrono::milliseconds limit = std::chrono::seconds(90);
};

// A refused address: "Error: browser target blocked: <reason>", and nothing opens. Otherwise the
// page is opened and photographed: the previews' JSON with `opened` (the opener's text),
// `preview_ok` and `evidence_ok` true and a caption; when no preview came, a JSON object whose
// `preview_ok` and `evidence_ok` are false and which names browser_screenshot as the next step, or,
// when the time ran out first, the time-out text that points at web_fetch.
std::string run_browser_open_tool(const BrowserOpenDeps& deps, std::string_view url);

struct BrowserReadDeps {
  std::shared_ptr<const UrlScreen> screen;
  // The page document of a screened address (title, visible text, ...), or why it could not be read.
  std::function<Result<nlohmann::json>(const ScreenedUrl&)> read;
};

// A refused address: "Error: browser target blocked: <reason>". Otherwise the page document as
// JSON, or {"ok": false, "url", "error"} when the page could not be read.
std::string run_browser_read_tool(const BrowserReadDeps& deps, std::string_view url);

struct StudioOpenDeps {
  uint16_t port = 0;  // the node's own port
  // True when the node answers this path of its own (a served page).
  std::function<bool(const std::string& path)> serves;
  BrowserOpener open;
};

// The studio app `target` names (any alias of the studio driver's, letter case aside, blanks
// read as "-") opened at its page on the node: "Error: target is required" for a blank target;
// an error naming the studio apps for a name that is none of them or whose page this node does not
// serve; else the opener's text.
std::string run_open_studio_app_tool(const StudioOpenDeps& deps, std::string_view target);

// The node's workbench page, with "?target=" and the percent-encoded trimmed target when one is
// given; the opener's text.
std::string run_open_rarerorid_tool(const StudioOpenDeps& deps, std::string_view target);

}  // namespace sivo::operator_
