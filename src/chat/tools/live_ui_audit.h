// A live look at a running local page for the chat: headless Chromium opens it and reports the
// title, visible controls, whether it rendered blank and its console errors. Only loopback pages
// of this machine are opened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat::tools {

// An http URL without user information whose host is exactly 127.0.0.1, ::1 or localhost (any
// letter case); never file: or another scheme.
bool is_local_audit_url(std::string_view url);

// How long the probe lets a page settle after it loads before it looks: 2500 ms, or
// SIVO_LIVE_UI_SETTLE_MS (0-2500). The wait after its click is the lesser of this and 1800 ms.
std::chrono::milliseconds live_ui_settle(const Env& env);

// Runs the browser probe (90 s at most) and answers its report, or the failure text.
// `source_root` holds the node_modules folder with playwright-core.
boost::asio::awaitable<Result<nlohmann::json>> run_live_ui_audit(server::AppState& state,
                                                                 std::filesystem::path source_root,
                                                                 std::string url,
                                                                 std::optional<std::string> click_selector,
                                                                 std::chrono::milliseconds settle);

// Copies the report's screenshot into `uploads` as "sivo-look-{unix_ms}.png", never over a file
// already there, so the chat panel can show it; answers its in-app address, or nothing when the
// report names no screenshot or the copy fails.
std::optional<std::string> copy_screenshot_to_uploads(const nlohmann::json& report,
                                                      const std::filesystem::path& uploads, int64_t unix_ms);

// The report as the sentence the model reads back; `panel` is the screenshot's in-app address.
std::string describe_live_ui_report(std::string_view url, const nlohmann::json& report,
                                    std::optional<std::string_view> panel = std::nullopt);

}  // namespace sivo::chat::tools
