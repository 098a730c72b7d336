#include "media/music/gates/vision_request.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"
#include "http/async_fetch.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/lane_supervisor.h"
#include "media/image/media_state.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::media::music {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds kVisionRequestLimit{120};

}  // namespace

VisionLane node_vision_lane(server::AppState& state) {
  VisionLane lane;
  lane.http = state.http_client.get();
  if (state.lanes) lane.api_keys = std::shared_ptr<const lanes::LaneApiKeys>(state.lanes, &state.lanes->api_keys);
  server::AppState* app = &state;
  lane.ensure = [app]() -> std::optional<uint16_t> {
    const std::shared_ptr<lanes::LaneSupervisor> supervisor = media_lanes(*app);
    if (!supervisor) return std::nullopt;
    return supervisor->ensure_vision_lane();
  };
  lane.start = [app]() -> Result<uint16_t> {
    const std::shared_ptr<lanes::LaneSupervisor> supervisor = media_lanes(*app);
    if (!supervisor)
      return fail(std::string(lanes::kNoVisionModelText));
    return supervisor->start_vision_lane();
  };
  lane.pool = &server::blocking_pool_of(state);
  return lane;
}

json vision_request_body(std::string_view prompt, const std::vector<std::string>& pictures, uint32_t max_tokens) {
  json content = json::array();
  content.push_back({{"type", "text"}, {"text", std::string(prompt)}});
  for (const std::string& picture : pictures)
    content.push_back(
        {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + base64_encode(picture)}}}});
  return lanes::engine_chat_body({.model = "vl",
                                  .messages = json::array({json{{"role", "user"}, {"content", std::move(content)}}}),
                                  .temperature = 0,
                                  .max_tokens = max_tokens});
}

boost::asio::awaitable<VisionReply> ask_vision_lane(const VisionLane& lane, uint16_t port, std::string_view prompt,
                                                    const std::vector<std::string>& pictures, uint32_t max_tokens) {
  VisionReply reply;
  if (lane.http == nullptr) {
    reply.outcome = VisionReply::Outcome::transport_failed;
    reply.error = "no HTTP client";
    co_return reply;
  }
  HttpRequest post = lanes::engine_chat_request(lanes::EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port),
                                                lane.api_keys.get(), port,
                                                dump_json(vision_request_body(prompt, pictures, max_tokens)),
                                                std::chrono::duration_cast<Clock::Duration>(kVisionRequestLimit));
  auto fetched = co_await http::fetch_awaitable(*lane.http, std::move(post));
  if (!fetched) {
    reply.outcome = VisionReply::Outcome::transport_failed;
    reply.error = fetched.error().message;
    co_return reply;
  }
  // Any status is an answer: its body is read as the reply, and one without content is no answer.
  auto parsed = parse_json(fetched->body);
  if (!parsed) {
    reply.outcome = VisionReply::Outcome::invalid_reply;
    reply.error = parsed.error().message;
    co_return reply;
  }
  const json* content = parsed->is_object() ? &*parsed : nullptr;
  if (content != nullptr) {
    const json::json_pointer at("/choices/0/message/content");
    content = parsed->contains(at) ? &(*parsed)[at] : nullptr;
  }
  reply.content = content != nullptr && content->is_string() ? std::string(text::trim(content->get<std::string>()))
                                                             : std::string();
  co_return reply;
}

std::optional<json> braced_json_object(std::string_view content) {
  const size_t open = content.find('{');
  const size_t close = content.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto parsed = parse_json(content.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<VisionAnswer> extract_vision_answer(std::string_view content, std::string_view closing,
                                                  const std::vector<RequiredField>& required) {
  if (auto whole = braced_json_object(content)) return VisionAnswer{std::move(*whole), false};
  const size_t open = content.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view from = content.substr(open);
  const size_t reason = from.find("\"reason\"");
  if (reason == std::string_view::npos) return std::nullopt;
  std::string head(from.substr(0, reason));
  while (!head.empty() && (head.back() == ',' || std::isspace(static_cast<unsigned char>(head.back()))))
    head.pop_back();
  auto parsed = parse_json(head + std::string(closing));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const RequiredField& field : required) {
    const auto it = parsed->find(field.key);
    if (it == parsed->end()) return std::nullopt;
    if (field.kind == FieldKind::number ? !it->is_number() : !it->is_boolean()) return std::nullopt;
  }
  return VisionAnswer{std::move(*parsed), true};
}

std::string repair_closing(std::string_view reason) {
  return fmt::format(",\"reason\":{}}}", dump_json(json(std::string(reason))));
}

double json_score(const json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

bool json_true(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace sivo::media::music
