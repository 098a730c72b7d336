// A page of the web read or photographed by a Chromium-family browser on this machine, one headless
// process with a fresh profile per request, driven by its command line only. The program comes
// from the settings (or the machine's own Chromium), never from a request; the address has passed
// the outbound screen before it gets here, and the browser is held to it: the page's host is pinned
// to the address the screen checked, and every other host (loopback included) is sent to a proxy
// that is not there, so a page cannot lead the browser into this machine or its network.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/public_fetch.h"
#include "core/result.h"

namespace sivo::integrations {

struct BrowserConfig {
  std::string chrome_path;
  uint16_t cdp_port = 9222;  // carried, not used here
  bool enabled = false;
};

// A body's `config`: an object with `chrome_path` (text), `cdp_port` (0-65535) and `enabled`
// (boolean), or an array of those three in that order; nothing for anything else.
std::optional<BrowserConfig> parse_browser_config(const nlohmann::json& value);

// The browser program for a configured name or path: an existing absolute path; else the name on
// the PATH; else `SIVO_CHROMIUM_PATH`, then the usual Chromium names on the PATH; else the name.
std::string find_chromium_binary(std::string_view configured, const Env& env);

// The settings' browser: `chrome_path` (or "google-chrome") resolved, `browser_cdp_port`, else
// `cdp_port` (9222), enabled when the program exists or a path is stored, else `browser_enabled`.
BrowserConfig browser_config_from_settings(const nlohmann::json& settings, const Env& env);
// The same for the operator's browser tools: always enabled, so a tool never refuses for lack of a
// setting (a program that is not there fails at its start instead).
BrowserConfig browser_config_for_tools(const nlohmann::json& settings, const Env& env);

// The page document of a page's HTML: browser_backend, html_bytes, ok, text (the visible text,
// script and style left out, white space collapsed, at most 12,000 characters), text_chars,
// title (empty when none) and url.
nlohmann::json page_document(std::string_view html, std::string_view url);

// The command-line switches that hold the browser to the screened page: the pin of its host and
// the proxy every other host goes to.
std::vector<std::string> held_to_page_switches(const ScreenedUrl& page);

// The rendered DOM of the page (--dump-dom, at most `limit`) as its page document; the refusals
// and failures as error texts ("Browser automation not configured", "Browser read timed out after
// 30s", "Browser read failed: " and the browser's error output). Blocking.
Result<nlohmann::json> read_page_in_browser(const BrowserConfig& config, const ScreenedUrl& page,
                                            const std::filesystem::path& staging, bool no_sandbox,
                                            std::chrono::seconds limit = std::chrono::seconds(30));

// A 1920x1080 screenshot of the page written to `output` (its folder made); the path, or why not
// ("Screenshot timed out (chromium hung) — killed", "Screenshot failed (chromium exit N, no output
// file)"). Blocking.
Result<std::filesystem::path> capture_page_in_browser(const BrowserConfig& config, const ScreenedUrl& page,
                                                      const std::filesystem::path& staging,
                                                      const std::filesystem::path& output, bool no_sandbox,
                                                      std::chrono::seconds limit = std::chrono::seconds(45));

}  // namespace sivo::integrations
