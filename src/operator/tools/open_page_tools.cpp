#include "operator/tools/open_page_tools.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "http/percent_decode.h"
#include "operator/tools/studio_drive_tool.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// The page the workbench is served at.
constexpr std::string_view kWorkbenchPage = "build-center.html";

// The studio apps a target may name, as the studio driver knows them.
constexpr std::string_view kStudioNames =
    "world-lab, 3d-studio, image-studio, video-studio, code-studio, notes, files, build-center, settings";

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string own_page_url(uint16_t port, std::string_view page) {
  return fmt::format("http://127.0.0.1:{}/{}", port, page);
}

}  // namespace

std::string run_browser_open_tool(const BrowserOpenDeps& deps, std::string_view url) {
  const auto screened = deps.screen->screen(text::trim(url));
  if (!screened) return "Error: browser target blocked: " + screened.error();
  const std::string opened = deps.open(screened->url);
  // Every picture gets the time the tool has left; none is started once it is gone.
  const auto deadline = deps.clock->steady_now() + deps.limit;
  BrowserScreenshotDeps shots{
      .screen = deps.screen,
      .capture = [&](const std::string& page, const std::string& pin, const std::filesystem::path& target,
                     uint32_t width, uint32_t height) -> Status {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - deps.clock->steady_now());
        if (left.count() <= 0) return fail("no time was left for this picture");
        return deps.capture(page, pin, target, width, height, left);
      },
      .uploads = deps.uploads,
      .clock = deps.clock};
  auto previews = take_browser_screenshot(shots, screened->url, std::nullopt);
  if (!previews && deps.clock->steady_now() >= deadline)
    return fmt::format(
        "Error: browser_open timed out after {}s for {} (no browser/display available, or the page hung). "
        "Try a non-browser approach (web_fetch) or report this as a blocker.",
        std::chrono::duration_cast<std::chrono::seconds>(deps.limit).count(), screened->url);
  if (previews) {
    (*previews)["opened"] = opened;
    (*previews)["preview_ok"] = true;
    (*previews)["evidence_ok"] = true;
    (*previews)["caption"] = "Opened " + screened->url + " and captured browser previews";
    return dump(*previews);
  }
  return dump(json{
      {"ok", !opened.starts_with("Error:")},
      {"preview_ok", false},
      {"evidence_ok", false},
      {"target_url", screened->url},
      {"opened", opened},
      {"warning", "Preview capture failed: " + previews.error()},
      {"requires_followup_tool", "browser_screenshot"},
      {"next_step", "Capture browser_screenshot or computer_capture before claiming visual verification."}});
}

std::string run_browser_read_tool(const BrowserReadDeps& deps, std::string_view url) {
  const auto screened = deps.screen->screen(text::trim(url));
  if (!screened) return "Error: browser target blocked: " + screened.error();
  const Result<json> page = deps.read(*screened);
  if (!page) return dump(json{{"ok", false}, {"url", screened->url}, {"error", page.error().message}});
  return dump(*page);
}

std::string run_open_studio_app_tool(const StudioOpenDeps& deps, std::string_view target) {
  std::string name(text::trim(target));
  if (name.empty()) return "Error: target is required";
  // "3D Studio" and "world lab" name the apps the driver spells with a dash.
  std::ranges::replace(name, ' ', '-');
  const std::optional<StudioApp> app = resolve_studio_app(name);
  if (!app)
    return fmt::format("Error: no studio app is called \"{}\"; name one of {}. Nothing was opened.",
                       text::trim(target), kStudioNames);
  if (!deps.serves("/" + std::string(app->page)))
    return fmt::format("Error: this node does not serve the {} page ({}). Nothing was opened.", app->name,
                       app->page);
  return deps.open(own_page_url(deps.port, app->page));
}

std::string run_open_rarerorid_tool(const StudioOpenDeps& deps, std::string_view target) {
  if (!deps.serves("/" + std::string(kWorkbenchPage)))
    return fmt::format("Error: this node does not serve the workbench page ({}). Nothing was opened.",
                       kWorkbenchPage);
  std::string url = own_page_url(deps.port, kWorkbenchPage);
  const std::string_view wanted = text::trim(target);
  if (!wanted.empty()) url += "?target=" + http::percent_encode_component(wanted);
  return deps.open(url);
}

}  // namespace sivo::operator_
