#include "operator/build/vision_review.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "http/async_fetch.h"
#include "http/blocking_pool.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"

namespace sivo::operator_::build {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {}  // namespace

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
  return json{{"model", "vl"},
              {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})},
              {"max_tokens", 220},
              {"temperature", 0.2},
              {"chat_template_kwargs", {{"enable_thinking", false}}}};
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
  const std::optional<std::string> png = read_whole_file(screenshot);
  if (!png || png->size() <= 99) co_return std::nullopt;
  const std::string base = ports.base_url ? ports.base_url(*port) : fmt::format("http://127.0.0.1:{}", *port);
  HttpRequest post = lanes::engine_chat_request(
      lanes::EngineDialect::openai, base, ports.api_keys.get(), *port,
      vision_review_body(vision_review_prompt(request), *png).dump(), kVisionReviewLimit);
  auto fetch = http::fetch_awaitable(*ports.http, std::move(post));
  auto response = co_await std::move(fetch);
  if (!response || response->head.status < 200 || response->head.status > 299) {
    log::out(fmt::format("[Vision] page review: the vision lane on port {} gave no answer", *port));
    co_return std::nullopt;
  }
  const json reply = parse_json_or_discarded(response->body);
  if (reply.is_discarded() || !reply.is_object()) co_return std::nullopt;
  const json* content = nullptr;
  if (const auto at = json::json_pointer("/choices/0/message/content"); reply.contains(at))
    content = &reply[at];
  if (content == nullptr || !content->is_string()) co_return std::nullopt;
  co_return vision_review_issues(content->get<std::string>());
}

VisionReviewPorts node_vision_review_ports(server::AppState& state) {
  server::AppState* app = &state;
  VisionReviewPorts ports;
  ports.http = state.http_client.get();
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

}  // namespace sivo::operator_::build
