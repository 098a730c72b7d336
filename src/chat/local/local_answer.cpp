#include "chat/local/local_answer.h"

#include <fmt/format.h>

#include <algorithm>

#include "chat/reply/model_answer_clean.h"
#include "chat/state/engine_turn_wait.h"
#include "context/token_estimate.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "providers/thinking.h"

namespace sivo::chat {

using text::char_count;
using text::lossy_utf8;
using text::trim;
using text::utf8_prefix_chars;

using nlohmann::json;

namespace {

std::string string_at(const json& value, const char* pointer) {
  const json::json_pointer ptr(pointer);
  if (!value.contains(ptr)) return {};
  const json& at = value.at(ptr);
  return at.is_string() ? at.get<std::string>() : std::string();
}

std::string clean_answer(const AnswerCleaner& clean, std::string_view raw) {
  const std::string_view trimmed = trim(raw);
  return std::string(trim(clean ? clean(trimmed) : clean_model_answer(trimmed)));
}

// The last `n` characters of a text, never splitting a UTF-8 sequence.
std::string last_chars(std::string_view text, size_t n) {
  const size_t total = char_count(text);
  if (total <= n) return std::string(text);
  size_t skip = total - n;
  size_t pos = 0;
  while (pos < text.size() && skip > 0) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    --skip;
  }
  return std::string(text.substr(pos));
}

// The turn of one try: waited for up to the try's time limit, or as a chat turn waits, unless
// the caller goes first.
boost::asio::awaitable<std::optional<lanes::EngineTurn>> engine_turn_for(const LocalReach& reach,
                                                                         const DirectRequest& request,
                                                                         uint16_t port, std::string_view body) {
  const Clock* clock = &reach.http.clock();
  const std::optional<std::chrono::steady_clock::time_point> until =
      request.turn_wait == TurnWait::within_time_limit
          ? std::optional<std::chrono::steady_clock::time_point>(clock->steady_now() + request.timeout)
          : std::nullopt;
  std::function<bool()> give_up = [clock, until, gone = request.gone] {
    return (gone && gone()) || (until && clock->steady_now() >= *until);
  };
  auto waiting = await_turn_for_body(reach.gated, port, body, {}, std::move(give_up));
  std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  co_return turn;
}

}  // namespace

bool is_retry_answer(std::string_view answer) { return is_retry_marker(answer); }

boost::asio::awaitable<Result<std::string>> answer_with_local_llama(const LocalReach& reach,
                                                                    DirectRequest request) {
  json body = std::move(request.body);
  const uint32_t attempts = std::max<uint32_t>(request.attempts, 1);
  std::string last_error = "llama-server request failed";
  bool thinking_off_next = false;
  const uint16_t port = request.port != 0 ? request.port : lanes::loopback_port_of(request.url).value_or(0);
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (thinking_off_next) {
      providers::apply_thinking_controls(body, false, std::nullopt);
      thinking_off_next = false;
    }
    if (attempt > 1 && body.is_object() && body.contains("messages") && body["messages"].is_array())
      merge_into_system_message(body["messages"], kRetryDirective);

    // Named request and awaitable: g++ 12 destroys temporaries of a co_await expression twice.
    HttpRequest post = json_post(request.url, dump_json(body), request.timeout);
    for (auto& header : lanes::lane_auth_headers_for_url(reach.api_keys, request.url))
      post.headers.push_back(std::move(header));
    // The turn is held until the answer has been read, and given back before any pause.
    auto waiting = engine_turn_for(reach, request, port, post.body);
    std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
    if (!turn) co_return fail(fmt::format("the engine on port {} stayed busy past the time limit", port));
    auto fetch = fetch_awaitable(reach.http, std::move(post));
    auto response = co_await std::move(fetch);
    turn->release();
    bool pause = true;
    if (!response) {
      last_error = fmt::format("llama-server request failed: {}", response.error().message);
    } else if (response->head.status < 200 || response->head.status > 299) {
      last_error = fmt::format("llama-server returned {}: {}", response->head.status,
                               utf8_prefix_chars(lossy_utf8(response->body), 200));
    } else if (auto parsed = parse_json(response->body); !parsed) {
      last_error = fmt::format("llama-server response parse failed: {}", parsed.error().message);
    } else {
      std::string answer = clean_answer(request.clean, string_at(*parsed, "/choices/0/message/content"));
      if (!answer.empty() && !is_retry_answer(answer)) {
        if (request.usage) {
          *request.usage = lanes::EngineUsage{};
          lanes::read_engine_usage(*parsed, *request.usage);
        }
        co_return answer;
      }
      if (!trim(string_at(*parsed, "/choices/0/message/reasoning_content")).empty()) {
        thinking_off_next = true;
        last_error = "model spent its whole budget thinking; retrying with thinking off";
        log::out("[LocalLlama] empty answer after reasoning — retrying with thinking disabled");
        pause = false;
      } else {
        last_error = "llama-server returned empty content";
      }
    }
    if (pause && attempt < attempts) co_await reach.pause(std::chrono::milliseconds(250 * attempt));
  }
  co_return fail(last_error);
}

boost::asio::awaitable<Result<std::string>> close_hidden_thinking(const LocalReach& reach,
                                                                  CloseThinkingRequest request) {
  json messages = request.messages.is_array() ? std::move(request.messages) : json::array();
  messages.push_back({{"role", "assistant"},
                      {"reasoning_content", tail_within_token_budget(request.model, request.reasoning,
                                                                     request.thinking_allowance)},
                      {"content", ""}});
  messages.push_back({{"role", "user"}, {"content", std::string(kCloseThinkingInstruction)}});
  json body = lanes::engine_chat_body({.model = request.model,
                                       .messages = std::move(messages),
                                       .stream = false,
                                       .temperature = request.temperature,
                                       .max_tokens = std::max<uint32_t>(request.max_tokens, 128)});
  enable_prompt_cache(body);
  providers::apply_thinking_controls(body, false, std::nullopt);
  DirectRequest direct{.url = std::move(request.url),
                       .body = std::move(body),
                       .attempts = 1,
                       .timeout = std::chrono::seconds(240),
                       .clean = std::move(request.clean)};
  auto call = answer_with_local_llama(reach, std::move(direct));
  Result<std::string> answer = co_await std::move(call);
  co_return answer;
}

std::string tail_within_token_budget(std::string_view model, std::string_view text, uint32_t allowance) {
  if (estimate_tokens_unless_blank(model, text) <= allowance) return std::string(text);
  const size_t keep = allowance <= 64 ? 256 : static_cast<size_t>(allowance) * 4;
  return last_chars(text, keep);
}

uint32_t estimate_tokens_unless_blank(std::string_view model, std::string_view text) {
  if (trim(text).empty()) return 0;
  return context::estimate_text_tokens(model, text);
}

void enable_prompt_cache(json& body) {
  if (!body.is_object()) return;
  if (!body.contains("cache_prompt")) body["cache_prompt"] = true;
}

void merge_into_system_message(json& messages, std::string_view text) {
  if (!messages.is_array()) return;
  auto merge = [text](json& message) {
    const json* content = message.contains("content") ? &message["content"] : nullptr;
    if (content && content->is_string() && !trim(content->get<std::string>()).empty())
      message["content"] = content->get<std::string>() + "\n\n" + std::string(text);
    else
      message["content"] = std::string(text);
  };
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->value("role", json()) == "user") {
      merge(*it);
      return;
    }
  }
  if (!messages.empty() && messages[0].is_object() && messages[0].value("role", json()) == "system") {
    merge(messages[0]);
    return;
  }
  messages.insert(messages.begin(), json{{"role", "system"}, {"content", std::string(text)}});
}

}  // namespace sivo::chat
