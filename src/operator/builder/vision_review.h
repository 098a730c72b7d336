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
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "lanes/lane_api_keys.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::builder {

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
  // The vision lane's port once it answers; none when it cannot run.
  std::function<boost::asio::awaitable<std::optional<uint16_t>>()> ensure_lane;
  // Where the visual judge's switch (SIVO_VLM_JUDGE) is read; the process environment when unset.
  const Env* env = nullptr;
};

boost::asio::awaitable<std::optional<std::string>> review_page_screenshot_vision(
    const VisionReviewPorts& ports, std::filesystem::path screenshot, std::string request);

// Which of two screenshots (A, then B) of one request the vision model prefers.
nlohmann::json screenshot_comparison_body(std::string_view request, std::string_view png_a,
                                          std::string_view png_b);
// 'A' or 'B' from the lane's answer, the text after its first "WINNER" read when it has one: B
// quoted or after ": " first, then A; none for a tie or an answer naming neither.
std::optional<char> screenshot_comparison_winner(std::string_view content);
// None when the lane cannot run, either screenshot is unreadable or tiny, or the call fails.
boost::asio::awaitable<std::optional<char>> compare_screenshots_ab(const VisionReviewPorts& ports,
                                                                   std::filesystem::path a,
                                                                   std::filesystem::path b,
                                                                   std::string request);

// The visual quality judge: advisory warnings ("visual_quality: <problem>", at most 3, sorted)
// for a page that passed its checks. Off when SIVO_VLM_JUDGE is "0", "false", "no" or "off".
inline constexpr std::string_view kVisualQualityPrompt =
    "You are a senior UI/UX reviewer. Look at this screenshot of a web artifact. List up to 3 concrete "
    "visual-quality problems (layout/contrast/spacing/readability/empty-space/overlap/alignment/visual "
    "hierarchy). If it looks clean and professional, reply exactly 'CLEAN'. Be terse; one short bullet each.";
// The lane is given 3 s to come up and the request 7 s, so one judgement stays within 12 s.
struct VisualJudgeLimits {
  std::chrono::milliseconds lane{3'000};
  std::chrono::milliseconds request{7'000};
};
bool visual_quality_judge_enabled(const Env& env);
// One bullet of the judge's answer as a warning; none for a heading, "clean" or an empty line.
std::optional<std::string> parse_visual_problem_line(std::string_view line);
// The warnings of the judge's whole answer: none for "CLEAN" (quoted, with full stops).
std::vector<std::string> visual_quality_warnings(std::string_view content);
nlohmann::json visual_quality_body(std::string_view png_bytes);
// The panel's record of the warnings for the gate `phase`.
nlohmann::json visual_quality_event(const std::vector<std::string>& warnings,
                                    const std::optional<std::filesystem::path>& screenshot,
                                    std::string_view phase);
// Empty when the judge is switched off, and on every failure: no lane within its limit, no or
// odd-sized screenshot, a slow or failed answer.
boost::asio::awaitable<std::vector<std::string>> judge_visual_quality(
    const VisionReviewPorts& ports, std::optional<std::filesystem::path> screenshot,
    VisualJudgeLimits limits = {});

// The node's: its HTTP client, its lanes' keys and its vision lane, brought up off the io threads.
VisionReviewPorts node_vision_review_ports(server::AppState& state);

}  // namespace sivo::operator_::builder
