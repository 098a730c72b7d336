// The operator's browser_screenshot tool: visual evidence of a web page, one picture at a chosen
// viewport or one at each standard size (mobile 390 x 844, tablet 768 x 1024, desktop 1440 x 900),
// taken by headless Chromium of a screened public address. Every picture lands in the uploads
// folder (under its own file name, never over an existing file) so the interface can show it, and
// the answer is one JSON text with the picture's address, its file evidence and a trace record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/public_fetch.h"
#include "core/result.h"
#include "core/time.h"

namespace sivo::operator_ {

// The outbound screen every address of the page tools passes.
class UrlScreen {
 public:
  virtual ~UrlScreen() = default;
  virtual std::expected<ScreenedUrl, std::string> screen(std::string_view url) const = 0;
};

// The one fetcher's screen (validate_public_http_url) under the node's outbound policy.
class PolicyScreen final : public UrlScreen {
 public:
  explicit PolicyScreen(OutboundPolicy policy) : policy_(std::move(policy)) {}
  std::expected<ScreenedUrl, std::string> screen(std::string_view url) const override {
    return validate_public_http_url(url, policy_);
  }

 private:
  OutboundPolicy policy_;
};

struct BrowserScreenshotDeps {
  std::shared_ptr<const UrlScreen> screen;
  // One capture of a screened address into a new file `target` (`pin` "host address" binds the
  // name to the checked address; empty for a literal address).
  std::function<Status(const std::string& url, const std::string& pin, const std::filesystem::path& target,
                       uint32_t width, uint32_t height)>
      capture;
  std::filesystem::path uploads;
  const Clock* clock = &SystemClock::instance();
};

// A viewport name (trimmed, any case: "mobile"/"phone", "tablet"/"ipad", "desktop" or empty, or a
// name of its own at the desktop size) and, when both are non-zero, a width and height of its own
// ("custom" when unnamed).
struct ViewportChoice {
  std::string label;
  uint32_t width = 0, height = 0;
};
ViewportChoice choose_viewport(std::string_view name, uint64_t width, uint64_t height);

// "/api/uploads/" and the picture's file name ("preview.png" when it has none).
std::string publish_preview_image(const std::filesystem::path& picture);

// The three standard sizes of the address: the result object, or why no picture came.
std::expected<nlohmann::json, std::string> take_browser_screenshot(const BrowserScreenshotDeps& deps,
                                                                   std::string_view url,
                                                                   std::optional<std::string> output_path);

// The tool's answer to its arguments (url, output_path, viewport, width, height, all_viewports):
// the result as compact JSON, or an "Error: ..." text.
std::string run_browser_screenshot_tool(const BrowserScreenshotDeps& deps, const nlohmann::json& args);

}  // namespace sivo::operator_
