#include "operator/tools/browser_screenshot_tool.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_member.h"
#include "core/text.h"
#include "operator/verify/file_evidence.h"
#include "server/auth/crypto_kit.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr ViewportChoice kStandardViewports[] = {
    {"mobile", 390, 844}, {"tablet", 768, 1024}, {"desktop", 1440, 900}};

std::string default_file_name(std::string_view label) {
  return fmt::format("browser-shot-{}-{}.png", label, server::auth::uuid_v4_simple());
}

// The name bound to the address the screen checked, for Chromium's resolver.
std::string pin_of(const ScreenedUrl& screened) {
  return screened.host_is_literal ? std::string() : screened.host + " " + screened.address.text();
}

json trace(const BrowserScreenshotDeps& deps, const std::string& url, const char* mode, const json& shots) {
  return {{"schema", "sivo.browser_trace.v1"},
          {"trace_id", server::auth::uuid_v4()},
          {"tool", "browser_screenshot"},
          {"target_url", url},
          {"capture_mode", mode},
          {"captured_at", utc_now_rfc3339(deps.clock->system_now())},
          {"browser_backend", "chrome-headless-cli"},
          {"isolated_profile", true},
          {"steps", json::array({{{"action", "navigate"}, {"url", url}},
                                 {{"action", "screenshot"}, {"viewport_count", shots.size()}}})},
          {"screenshots", shots}};
}

json trace_shot(const ViewportChoice& v, const fs::path& path, const json& evidence) {
  return {{"viewport", v.label},
          {"width", v.width},
          {"height", v.height},
          {"path", path.string()},
          {"image_url", publish_preview_image(path)},
          {"size_bytes", evidence.value("size_bytes", uint64_t{0})},
          {"sha256", evidence.value("sha256", std::string())}};
}

std::optional<uint64_t> size_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!(v >= 0) || v > 100000) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace

ViewportChoice choose_viewport(std::string_view raw, uint64_t width, uint64_t height) {
  const std::string name = text::ascii_lower(text::trim(raw));
  if (width > 0 && height > 0)
    return {name.empty() ? "custom" : name, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  if (name == "mobile" || name == "phone") return kStandardViewports[0];
  if (name == "tablet" || name == "ipad") return kStandardViewports[1];
  if (name.empty() || name == "desktop") return kStandardViewports[2];
  return {name, 1440, 900};
}

std::string publish_preview_image(const fs::path& picture) {
  const std::string name = picture.filename().string();
  return "/api/uploads/" + (name.empty() ? std::string("preview.png") : name);
}

std::expected<json, std::string> take_browser_screenshot(const BrowserScreenshotDeps& deps,
                                                         std::string_view url,
                                                         std::optional<std::string> output_path) {
  const auto screened = deps.screen->screen(url);
  if (!screened) return std::unexpected("browser target blocked: " + screened.error());
  std::error_code ec;
  fs::create_directories(deps.uploads, ec);
  json previews = json::array(), shots = json::array();
  std::vector<std::string> failures;
  for (const ViewportChoice& v : kStandardViewports) {
    const fs::path target = deps.uploads / default_file_name(v.label);
    if (const Status done = deps.capture(screened->url, pin_of(*screened), target, v.width, v.height);
        !done) {
      failures.push_back(v.label + ": " + done.error().message);
      continue;
    }
    const json evidence = verify::file_evidence_json(target.string());
    previews.push_back({{"viewport", v.label},
                        {"width", v.width},
                        {"height", v.height},
                        {"path", target.string()},
                        {"url", publish_preview_image(target)},
                        {"image_url", publish_preview_image(target)},
                        {"file", evidence}});
    shots.push_back(trace_shot(v, target, evidence));
  }
  if (previews.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return std::unexpected("Browser preview capture produced no images: " +
                           (joined.empty() ? std::string("no image paths were returned") : joined));
  }
  const auto primary = std::ranges::find_if(
      previews, [](const json& p) { return text::ascii_lower(p.value("viewport", "")) == "desktop"; });
  const json& chosen = primary != previews.end() ? *primary : previews.front();
  return json{{"ok", true},
              {"preview_ok", true},
              {"evidence_ok", true},
              {"target_url", screened->url},
              {"output_path", output_path ? json(*output_path) : json(nullptr)},
              {"image_url", chosen["image_url"]},
              {"title", "Browser preview of " + screened->url},
              {"caption", "Browser preview"},
              {"previews", previews},
              {"browser_trace", trace(deps, screened->url, "multi_viewport", shots)}};
}

std::string run_browser_screenshot_tool(const BrowserScreenshotDeps& deps, const json& args) {
  const std::string url = trimmed_text_member(args, "url");
  const auto all = args.find("all_viewports");
  if (all != args.end() && all->is_boolean() && all->get<bool>()) {
    const std::optional<std::string> output = text_member(args, "output_path");
    auto taken = take_browser_screenshot(deps, url, output);
    if (!taken) {
      if (taken.error().starts_with("browser target blocked: ")) return "Error: " + taken.error();
      return "Error taking screenshot: " + taken.error();
    }
    return taken->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const auto screened = deps.screen->screen(url);
  if (!screened) return "Error: browser target blocked: " + screened.error();
  const ViewportChoice v =
      choose_viewport(trimmed_text_member(args, "viewport"), size_arg(args, "width").value_or(0),
                      size_arg(args, "height").value_or(0));
  std::error_code ec;
  fs::create_directories(deps.uploads, ec);
  // Only the file name of an output path counts: the picture always lands in the uploads folder,
  // as a new file.
  const std::string output = trimmed_text_member(args, "output_path");
  std::string name = default_file_name(v.label);
  if (!output.empty() && output != "/tmp/sivo_operator_screenshot.png") {
    const std::string given = fs::path(output).filename().string();
    if (!given.empty() && given != "." && given != "..") name = given;
  }
  const fs::path target = deps.uploads / name;
  if (fs::exists(fs::symlink_status(target, ec)))
    return "Error taking screenshot: a file already exists at " + target.string() + "; name a new file";
  if (const Status done = deps.capture(screened->url, pin_of(*screened), target, v.width, v.height); !done)
    return "Error taking screenshot: " + done.error().message;
  const json evidence = verify::file_evidence_json(target.string());
  std::string upper = v.label;
  std::ranges::transform(upper, upper.begin(),
                         [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  const json result = {{"ok", true},
                       {"preview_ok", true},
                       {"evidence_ok", true},
                       {"path", target.string()},
                       {"public_path", target.string()},
                       {"image_url", publish_preview_image(target)},
                       {"target_url", screened->url},
                       {"viewport", v.label},
                       {"width", v.width},
                       {"height", v.height},
                       {"title", fmt::format("{} screenshot of {}", upper, screened->url)},
                       {"file", evidence},
                       {"browser_trace", trace(deps, screened->url, "single_viewport",
                                               json::array({trace_shot(v, target, evidence)}))}};
  return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sivo::operator_
