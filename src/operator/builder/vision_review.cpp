#include "operator/builder/vision_review.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "http/async_fetch.h"
#include "http/blocking_pool.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "operator/builder/page_io.h"
#include "providers/msg_sanitize.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The lane's answer text, or none.
asio::awaitable<std::optional<std::string>> ask_vision_lane(
    const VisionReviewPorts& ports, uint16_t port, json body, std::string what,
    std::chrono::milliseconds limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(kVisionReviewLimit)) {
  // The lane listens on loopback.
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  HttpRequest post = lanes::engine_chat_request(lanes::EngineDialect::openai, base, ports.api_keys.get(),
                                                port, body.dump(), limit);
  auto fetch = http::fetch_awaitable(*ports.http, std::move(post));
  auto response = co_await std::move(fetch);
  if (!response || response->head.status < 200 || response->head.status > 299) {
    log::out(fmt::format("[Vision] {}: the vision lane on port {} gave no answer", what, port));
    co_return std::nullopt;
  }
  const json reply = parse_json_or_discarded(response->body);
  if (reply.is_discarded() || !reply.is_object()) co_return std::nullopt;
  const auto at = json::json_pointer("/choices/0/message/content");
  if (!reply.contains(at) || !reply[at].is_string()) co_return std::nullopt;
  co_return reply[at].get<std::string>();
}

std::optional<std::string> readable_png(const fs::path& path) {
  std::optional<std::string> png = read_whole_file(path);
  if (!png || png->size() <= 99) return std::nullopt;
  return png;
}

json image_part(std::string_view png) {
  return {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode(png)}}}};
}

}  // namespace

std::string vision_review_prompt(std::string_view request) {
  return "This is a screenshot of a web page built for the request: \"" +
         text::utf8_prefix_chars(request, 300) +
         "\". You are a STRICT senior visual designer judging it as an impressive, polished result. If it "
         "genuinely looks great and on-theme, reply with exactly the single word: GOOD. Otherwise reply "
         "'PROBLEMS:' then 1-3 short, concrete, fixable visual issues - e.g. too dark / the main subject is "
         "not "
         "visible, washed-out or overexposed, empty or sparse, no clear focal subject, flat lighting, poor "
         "composition, dull colours. Be concise and specific.";
}

json vision_review_body(std::string_view prompt, std::string_view png_bytes) {
  json content =
      json::array({{{"type", "text"}, {"text", prompt}},
                   {{"type", "image_url"},
                    {"image_url", {{"url", "data:image/png;base64," + base64_encode(png_bytes)}}}}});
  return lanes::engine_chat_body({.model = "vl",
                                  .messages = json::array({{{"role", "user"}, {"content", std::move(content)}}}),
                                  .temperature = 0.2,
                                  .max_tokens = 220,
                                  .thinking_off = true});
}

std::optional<std::string> vision_review_issues(std::string_view content) {
  const std::string_view trimmed = text::trim(content);
  std::string upper(trimmed);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper.starts_with("GOOD")) return std::nullopt;
  if (trimmed.size() <= 11 && upper.find("PROBLEM") == std::string::npos) return std::nullopt;
  const size_t colon = trimmed.find(':');
  const std::string_view issues =
      text::trim(colon == std::string_view::npos ? trimmed : trimmed.substr(colon + 1));
  if (issues.empty()) return std::nullopt;
  return std::string(issues);
}

asio::awaitable<std::optional<std::string>> review_page_screenshot_vision(const VisionReviewPorts& ports,
                                                                          fs::path screenshot,
                                                                          std::string request) {
  if (ports.http == nullptr || !ports.ensure_lane) co_return std::nullopt;
  auto ensure = ports.ensure_lane();
  const std::optional<uint16_t> port = co_await std::move(ensure);
  if (!port) co_return std::nullopt;
  const std::optional<std::string> png = readable_png(screenshot);
  if (!png) co_return std::nullopt;
  auto asking =
      ask_vision_lane(ports, *port, vision_review_body(vision_review_prompt(request), *png), "page review");
  const std::optional<std::string> content = co_await std::move(asking);
  if (!content) co_return std::nullopt;
  co_return vision_review_issues(*content);
}

json screenshot_comparison_body(std::string_view request, std::string_view png_a, std::string_view png_b) {
  const std::string prompt =
      "These are two screenshots (A then B) for the SAME request: \"" +
      text::utf8_prefix_chars(request, 240) +
      "\". Which one better satisfies the request AND looks more polished/impressive? Reply ONLY JSON: "
      "{\"winner\":\"A\"|\"B\"|\"TIE\"}.";
  json content = json::array({{{"type", "text"}, {"text", "Image A:"}},
                              image_part(png_a),
                              {{"type", "text"}, {"text", "Image B:"}},
                              image_part(png_b),
                              {{"type", "text"}, {"text", prompt}}});
  return lanes::engine_chat_body({.model = "vl",
                                  .messages = json::array({{{"role", "user"}, {"content", std::move(content)}}}),
                                  .temperature = 0,
                                  .max_tokens = 60,
                                  .thinking_off = true});
}

std::optional<char> screenshot_comparison_winner(std::string_view content) {
  std::string upper(content);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (const size_t at = upper.find("WINNER"); at != std::string::npos) upper = upper.substr(at + 6);
  auto has = [&upper](std::string_view s) { return upper.find(s) != std::string::npos; };
  if (has("\"B\"") || has("'B'") || has(": B")) return 'B';
  if (has("\"A\"") || has("'A'") || has(": A")) return 'A';
  return std::nullopt;
}

asio::awaitable<std::optional<char>> compare_screenshots_ab(const VisionReviewPorts& ports, fs::path a,
                                                            fs::path b, std::string request) {
  if (ports.http == nullptr || !ports.ensure_lane) co_return std::nullopt;
  auto ensure = ports.ensure_lane();
  const std::optional<uint16_t> port = co_await std::move(ensure);
  if (!port) co_return std::nullopt;
  const std::optional<std::string> png_a = readable_png(a), png_b = readable_png(b);
  if (!png_a || !png_b) co_return std::nullopt;
  auto asking = ask_vision_lane(ports, *port, screenshot_comparison_body(request, *png_a, *png_b),
                                "screenshot comparison");
  const std::optional<std::string> content = co_await std::move(asking);
  if (!content) co_return std::nullopt;
  co_return screenshot_comparison_winner(*content);
}

std::optional<std::string> parse_visual_problem_line(std::string_view line) {
  std::string_view t = text::trim(line);
  while (!t.empty()) {
    if (t.starts_with("*") || t.starts_with("-")) {
      t.remove_prefix(1);
    } else if (t.starts_with("\u2022")) {
      t.remove_prefix(std::string_view("\u2022").size());
    } else {
      break;
    }
  }
  t = text::trim(t);
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits > 0) {
    std::string_view rest = t.substr(digits);
    while (!rest.empty() && (rest.front() == ')' || rest.front() == '.')) rest.remove_prefix(1);
    rest = text::trim(rest);
    if (!rest.empty()) t = rest;
  }
  const std::string lower = text::ascii_lower(t);
  if (lower.empty() || lower == "clean" || lower == "problems" || lower == "problems:" || lower == "issues" ||
      lower == "issues:")
    return std::nullopt;
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  t = text::trim(t);
  if (t.empty()) return std::nullopt;
  return "visual_quality: " + providers::truncate_feedback_middle(t, 220);
}

std::vector<std::string> visual_quality_warnings(std::string_view content) {
  const std::string head = text::utf8_prefix_chars(content, 700);
  std::string_view r = text::trim(head);
  while (!r.empty() && r.front() == '"') r.remove_prefix(1);
  while (!r.empty() && r.back() == '"') r.remove_suffix(1);
  r = text::trim(r);
  std::string_view bare = r;
  while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  if (text::ascii_lower(bare) == "clean") return {};
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= r.size() && out.size() < 3) {
    const size_t nl = r.find('\n', from);
    const std::string_view line =
        r.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (auto w = parse_visual_problem_line(line)) out.push_back(std::move(*w));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (out.empty())
    if (auto w = parse_visual_problem_line(r)) out.push_back(std::move(*w));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > 3) out.resize(3);
  return out;
}

bool visual_quality_judge_enabled(const Env& env) { return env::on(env, "SIVO_VLM_JUDGE"); }

json visual_quality_body(std::string_view png) {
  json content = json::array({{{"type", "text"}, {"text", kVisualQualityPrompt}}, image_part(png)});
  return lanes::engine_chat_body({.model = "vl",
                                  .messages = json::array({{{"role", "user"}, {"content", std::move(content)}}}),
                                  .temperature = 0.1,
                                  .max_tokens = 140,
                                  .thinking_off = true});
}

json visual_quality_event(const std::vector<std::string>& warnings, const std::optional<fs::path>& screenshot,
                          std::string_view phase) {
  std::string joined;
  for (const auto& w : warnings) joined += (joined.empty() ? "" : " | ") + w;
  return json{
      {"type", "tool_result"},
      {"tool", "visual_quality_judge"},
      {"phase", phase},
      {"status", "PASS_WITH_WARNINGS"},
      {"warning_type", "visual_quality"},
      {"warning_count", warnings.size()},
      {"warnings", warnings},
      {"screenshot_path", screenshot ? json(screenshot->string()) : json(nullptr)},
      {"result",
       {{"output",
         "PASS with warnings: visual review is heuristic and was recorded without triggering repair: " +
             joined}}}};
}

asio::awaitable<std::vector<std::string>> judge_visual_quality(const VisionReviewPorts& ports,
                                                               std::optional<fs::path> screenshot,
                                                               VisualJudgeLimits limits) {
  if (!visual_quality_judge_enabled(ports.env ? *ports.env : ProcessEnv::instance()))
    co_return std::vector<std::string>{};
  if (ports.http == nullptr || !ports.ensure_lane || !screenshot || text::trim(screenshot->string()).empty())
    co_return std::vector<std::string>{};
  // Bringing the lane up cannot be interrupted: a lane not up within its limit is not waited for.
  auto bringing = page_io::finish_within<std::optional<uint16_t>>(ports.ensure_lane, limits.lane);
  const std::optional<std::optional<uint16_t>> up = co_await std::move(bringing);
  if (!up || !*up) co_return std::vector<std::string>{};
  const uint16_t port = **up;
  const std::optional<std::string> png = read_whole_file(*screenshot);
  if (!png || png->size() < 100 || png->size() > 12'582'912) co_return std::vector<std::string>{};
  auto asking = ask_vision_lane(ports, port, visual_quality_body(*png), "visual quality", limits.request);
  const std::optional<std::string> content = co_await std::move(asking);
  co_return visual_quality_warnings(content.value_or(""));
}

VisionReviewPorts node_vision_review_ports(server::AppState& state) {
  server::AppState* app = &state;
  VisionReviewPorts ports;
  ports.http = state.http_client.get();
  ports.env = state.auth.env;
  ports.api_keys = std::shared_ptr<const lanes::LaneApiKeys>(state.lanes, &state.lanes->api_keys);
  ports.ensure_lane = [app]() -> asio::awaitable<std::optional<uint16_t>> {
    std::shared_ptr<lanes::LaneSupervisor> supervisor = app->lanes->supervisor.get();
    http::BlockingPool* pool = app->blocking_pool.load();
    if (!supervisor || pool == nullptr) co_return std::nullopt;
    // Bringing the lane up may start its server: off the io threads.
    auto work = [supervisor] { return supervisor->ensure_vision_lane(); };
    auto waiting = http::run_blocking(*pool, std::move(work));
    co_return co_await std::move(waiting);
  };
  return ports;
}

}  // namespace sivo::operator_::builder
