// The vision model's review of a page screenshot: asked on the local vision lane to judge the page
// as a strict visual designer, it answers that the page looks good or names one to three visual
// problems. Advisory: no lane, an unreadable or tiny screenshot, a failed call or an unreadable
// answer all give no findings.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "lanes/lane_api_keys.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::build {

inline constexpr std::chrono::seconds kVisionReviewLimit{600};

std::string vision_review_prompt(std::string_view request);
// {"model": "vl", "messages": [the prompt and the PNG as a data URL], "max_tokens": 220, ...}.
nlohmann::json vision_review_body(std::string_view prompt, std::string_view png_bytes);
// The problems of the lane's answer: none for an answer starting with "GOOD" (any case), or a
// short one (11 bytes or fewer) that does not say "PROBLEM"; else the text after its first colon.
std::optional<std::string> vision_review_issues(std::string_view content);

struct VisionReviewPorts {
  HttpClient* http = nullptr;
  std::shared_ptr<const lanes::LaneApiKeys> api_keys;
  std::function<std::string(uint16_t port)> base_url;  // empty: http://127.0.0.1:<port>
  // The vision lane's port once it answers; none when it cannot run.
  std::function<boost::asio::awaitable<std::optional<uint16_t>>()> ensure_lane;
};

boost::asio::awaitable<std::optional<std::string>> review_page_screenshot_vision(
    const VisionReviewPorts& ports, std::filesystem::path screenshot, std::string request);

// The node's: its HTTP client, its lanes' keys and its vision lane, brought up off the io threads.
VisionReviewPorts node_vision_review_ports(server::AppState& state);

}  // namespace sivo::operator_::build
