#include "api/chat/page_text_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "chat/state/engine_turn_wait.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "http/async_fetch.h"
#include "http/query_params.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/ollama_port_list.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/outbound_fetch.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

http::Response ok_json(const json& body) { return http::Response::json(200, dump_json(body)); }

json error_body(std::string text) { return json{{"error", std::move(text)}}; }

bool starts_with_lower(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  return text::ascii_lower(text.substr(at, prefix.size())) == prefix;
}

std::string string_or(const json& body, std::string_view key, std::string fallback) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

}  // namespace

std::string visible_page_text(std::string_view body, size_t max_chars) {
  std::string kept;
  bool in_tag = false, in_script = false, in_style = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '<') {
      in_tag = true;
      if (starts_with_lower(body, i, "<script")) {
        in_script = true;
      } else if (starts_with_lower(body, i, "<style")) {
        in_style = true;
      } else if (starts_with_lower(body, i, "</script")) {
        in_script = false;
      } else if (starts_with_lower(body, i, "</style")) {
        in_style = false;
      }
      continue;
    }
    if (!in_script && !in_style) kept.push_back(c);
  }
  return text::utf8_prefix_chars(text::collapse_white_space(text::lossy_utf8(kept)), max_chars);
}

asio::awaitable<http::Response> get_page_fetch(http::Request& request, server::AppState& state) {
  // A page read on the user's behalf: the device's user (local key) or a signed-in token only.
  if (!server::auth::require_device_user(state, request)) {
    co_return ok_json(error_body("Authentication required. Use /auth/login first."));
  }
  const http::QueryParams params(request.query);
  const std::string url = params.get("url").value_or(std::string());
  if (url.empty()) co_return ok_json(error_body("url query parameter is required"));
  PublicFetchRequest fetch;
  fetch.url = url;
  fetch.headers = {{"User-Agent", "Sivo/1.0"}};
  fetch.total_timeout = std::chrono::seconds(15);
  auto outcome = co_await server::fetch_outside_url(state, std::move(fetch));
  if (!outcome) {
    if (outcome.error().kind == HttpErrorKind::blocked) {
      co_return ok_json(error_body("Fetching private/internal addresses is not permitted"));
    }
    co_return ok_json(error_body("Fetch failed: " + outcome.error().message));
  }
  const auto& response = outcome->response;
  co_return ok_json(
      json{{"status", response.head.status}, {"text", visible_page_text(response.body)}, {"url", url}});
}

asio::awaitable<http::Response> post_translate(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!server::auth::require_device_user(state, request)) {
    co_return ok_json(error_body("Authentication required. Use /auth/login first."));
  }
  const std::string source = string_or(body, "text", "");
  std::string target = "English";
  if (auto it = body.find("target_language"); it != body.end() && it->is_string()) {
    target = it->get<std::string>();
  } else if (auto lang = body.find("target_lang"); lang != body.end() && lang->is_string()) {
    target = lang->get<std::string>();
  }
  if (source.empty()) co_return ok_json(error_body("text is required"));

  uint16_t port = state.lanes ? state.lanes->ports.main : lanes::kDefaultMainLanePort;
  for (size_t i = 0; i < 3; ++i) {
    const uint16_t ollama = lanes::kOllamaPorts[i];
    HttpRequest probe{.url = "http://127.0.0.1:" + std::to_string(ollama) + "/api/tags",
                      .connect_timeout = std::chrono::seconds(2),
                      .total_timeout = std::chrono::seconds(2)};
    auto answer = co_await http::fetch_awaitable(*state.http_client, std::move(probe));
    if (answer && answer->head.status >= 200 && answer->head.status < 300) {
      port = ollama;
      break;
    }
  }
  // Our own lanes demand their per-launch key; an Ollama server takes none.
  const lanes::LaneApiKeys* keys = state.lanes ? &state.lanes->api_keys : nullptr;
  const std::string prompt = "Translate the following text to " + target +
                             ". Output ONLY the translation, nothing else.\n\nText: " + source;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const json messages = json::array({json{{"content", prompt}, {"role", "user"}}});

  // On the main lane the translation takes its turn on the engine within its own time limit (the
  // body pins no slot: the whole port), and holds it until its answers are read.
  const std::string lane_body =
      dump_json(json{{"messages", messages}, {"stream", false}, {"temperature", 0.3}});
  const Clock* clock = &state.http_client->clock();
  const auto until = clock->steady_now() + std::chrono::seconds(30);
  std::function<bool()> give_up = [clock, until] { return clock->steady_now() >= until; };
  const lanes::GatedPort gated =
      state.lanes ? lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main} : lanes::GatedPort{};
  auto waiting = sivo::chat::await_turn_for_body(gated, port, lane_body, {}, std::move(give_up));
  const std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  if (!turn) co_return ok_json(error_body("Translation failed: the model stayed busy past the time limit"));

  HttpRequest first = lanes::engine_chat_request(lanes::EngineDialect::ollama, base, keys, port,
                                                 dump_json(json{{"messages", messages},
                                                                {"model", "qwen3.5:9b"},
                                                                {"options", json{{"temperature", 0.3}}},
                                                                {"stream", false}}),
                                                 std::chrono::seconds(30));
  auto ollama_answer = co_await http::fetch_awaitable(*state.http_client, std::move(first));
  if (ollama_answer) {
    auto reply = parse_json_or_discarded(ollama_answer->body);
    if (reply.is_object()) {
      auto content = reply.value(json::json_pointer("/message/content"), json());
      if (content.is_string() && !content.get<std::string>().empty()) {
        co_return ok_json(json{{"source_text", source},
                               {"target_lang", target},
                               {"translation", std::string(text::trim(content.get<std::string>()))}});
      }
    }
  }
  HttpRequest second = lanes::engine_chat_request(lanes::EngineDialect::openai, base, keys, port, lane_body,
                                                  std::chrono::seconds(30));
  auto openai_answer = co_await http::fetch_awaitable(*state.http_client, std::move(second));
  if (!openai_answer) co_return ok_json(error_body("Translation failed: " + openai_answer.error().message));
  // An answer that does not read is told by the reader's own words.
  auto answer = parse_json(openai_answer->body);
  if (!answer) co_return ok_json(error_body(answer.error().message));
  const json& reply = *answer;
  const json none;
  const json& content = reply.contains(json::json_pointer("/choices/0/message/content"))
                            ? reply.at(json::json_pointer("/choices/0/message/content"))
                            : none;
  co_return ok_json(json{{"source_text", source},
                         {"target_lang", target},
                         {"translation", content.is_string() ? content.get<std::string>() : std::string()}});
}

server::RouteTable page_text_routes() {
  return {
      {.method = "GET", .path = "/api/fetch", .handler = get_page_fetch},
      {.method = "POST", .path = "/api/translate", .handler = post_translate},
  };
}

}  // namespace sivo::api::chat
