#include "api/media/vision_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "chat/turn/image_description.h"
#include "core/base64.h"
#include "core/env.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "core/whole_file.h"
#include "http/async_fetch.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "media/image/media_state.h"
#include "media/music/gates/vision_request.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::media_routes {
namespace {

using boost::asio::awaitable;
using common::json_answer;
using nlohmann::json;


// A phone photograph as base64 text is several megabytes; the server's default bound (2 MiB) would
// refuse most of them.
constexpr uint64_t kVisionDescribeBodyLimit = 32ull * 1024 * 1024;

http::Response refusal(std::string text) { return json_answer(json{{"error", std::move(text)}}); }

awaitable<http::Response> post_vision_describe(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refused = std::get_if<http::Response>(&parsed)) co_return std::move(*refused);
  const json body = std::get<json>(std::move(parsed));

  std::string base64;
  const PictureSource source = vision_picture_source(body);
  if (const auto* text = std::get_if<PictureText>(&source)) {
    base64 = text->base64;
  } else if (const auto* path = std::get_if<PicturePath>(&source)) {
    const MediaFolderRoots roots = media::media_roots(state);
    const int64_t account = request.context.account_id;
    auto resolve = [&] { return resolve_account_media_file_path(path->reference, roots, account); };
    const std::optional<std::filesystem::path> file = co_await server::run_blocking_work(state, resolve);
    if (!file) co_return refusal("image_path must be an existing file inside the Sivo media folder");
    auto read = [&] { return read_file_or_reason(*file); };
    auto bytes = co_await server::run_blocking_work(state, read);
    if (!bytes) co_return refusal("could not read image: " + bytes.error());
    base64 = base64_encode(*bytes);
  } else {
    co_return refusal("image_path or image_b64 required");
  }
  const std::string question = vision_question(body);

  const media::music::VisionLane lane = media::music::node_vision_lane(state);
  // Why the lane cannot answer is said as it is: a lane still starting on a busy machine, or one
  // whose engine exited, is not a missing model.
  const std::function<Result<uint16_t>()> start = lane.start;
  const Result<uint16_t> port = co_await media::music::run_off_io(lane, start);
  if (!port) co_return refusal(port.error().message);
  if (lane.http == nullptr) co_return refusal("vision request failed: the node has no HTTP client");
  // The chat's picture reads' own limit.
  const std::chrono::milliseconds limit = chat::vision_call_limit(ProcessEnv::instance());
  HttpRequest post = lanes::engine_chat_request(
      lanes::EngineDialect::openai, fmt::format("http://127.0.0.1:{}", *port), lane.api_keys.get(), *port,
      dump_json(vision_describe_request(question, base64)), std::chrono::duration_cast<Clock::Duration>(limit));
  auto fetched = co_await http::fetch_awaitable(*lane.http, std::move(post));
  if (!fetched && fetched.error().is_timeout()) {
    // Another program's engine on the same cores, which nothing here waits for, can slow a read
    // many times over: the caller is told so rather than left to wait.
    chat::log_picture_unread_in_time(*port, limit);
    co_return refusal(fmt::format("vision request failed: the picture could not be read within {} s; this device "
                                  "is busy with other work. Send it again in a moment.",
                                  (limit.count() + 999) / 1000));
  }
  if (!fetched) co_return refusal("vision request failed: " + fetched.error().message);
  co_return json_answer(vision_describe_answer(fetched->head.status, fetched->body, *port));
}

}  // namespace

PictureSource vision_picture_source(const json& body) {
  if (auto text = common::string_member(body, "image_b64"))
    return PictureText{std::string(text::trim(*text))};
  if (auto path = common::string_member(body, "image_path")) return PicturePath{std::move(*path)};
  return NoPicture{};
}

std::string vision_question(const json& body) {
  const char* key = body.is_object() && body.contains("prompt") ? "prompt" : "question";
  const std::optional<std::string> asked = common::string_member(body, key);
  const std::string_view trimmed = asked ? text::trim(*asked) : std::string_view();
  return trimmed.empty() ? std::string(kDefaultVisionQuestion) : std::string(trimmed);
}

json vision_describe_request(std::string_view question, std::string_view base64) {
  json content = json::array();
  content.push_back({{"type", "text"}, {"text", std::string(question)}});
  content.push_back(
      {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + std::string(base64)}}}});
  return lanes::engine_chat_body(
      {.model = "vl",
       .messages = json::array({json{{"role", "user"}, {"content", std::move(content)}}}),
       .max_tokens = kVisionDescribeMaxTokens});
}

json vision_describe_answer(int status, std::string_view reply, uint16_t port) {
  auto parsed = parse_json(reply);
  if (status < 200 || status > 299) {
    // llama-server says why in {"error": {"message": ...}}.
    std::string reason;
    if (parsed && parsed->is_object())
      if (auto it = parsed->find("error"); it != parsed->end() && it->is_object())
        reason = trimmed_text_member(*it, "message");
    return json{{"error", reason.empty()
                              ? fmt::format("vision request failed: the vision lane answered HTTP {}", status)
                              : fmt::format("vision request failed: the vision lane answered HTTP {}: {}",
                                            status, reason)}};
  }
  if (!parsed) return json{{"error", "vision response parse failed: " + parsed.error().message}};
  std::string description;
  const json::json_pointer at("/choices/0/message/content");
  if (parsed->is_object() && parsed->contains(at) && (*parsed)[at].is_string())
    description = (*parsed)[at].get<std::string>();
  return json{
      {"ok", true}, {"description", std::move(description)}, {"engine", "native_vlm"}, {"port", port}};
}

server::RouteTable vision_routes() {
  using server::RouteAccess;
  // The answer waits for the lane's start (up to a minute) and the model's reading, on the
  // network: the row runs inline.
  return {{.method = "POST",
           .path = "/api/vision/describe",
           .handler = post_vision_describe,
           .access = RouteAccess::token,
           .body_limit = kVisionDescribeBodyLimit}};
}

}  // namespace sivo::api::media_routes
