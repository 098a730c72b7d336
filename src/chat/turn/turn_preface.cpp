#include "chat/turn/turn_preface.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "chat/reply/stream_filter.h"
#include "chat/state/turn_clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_body.h"
#include "lanes/kv_slot_persistence.h"

namespace sivo::chat {

using nlohmann::json;

namespace {

constexpr size_t kPrefaceInputChars = 480;
constexpr size_t kPrefaceSentenceChars = 240;
constexpr size_t kEchoKeyChars = 48;
constexpr std::chrono::seconds kPrefaceTimeLimit{6};

std::string text_content(const json& message) {
  auto it = message.find("content");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string echo_key(std::string_view s) {
  return text::to_lower(text::utf8_prefix_chars(text::trim(s), kEchoKeyChars));
}

uint32_t reported_prompt_speed(const json& answer) {
  const json::json_pointer at("/timings/prompt_per_second");
  if (!answer.contains(at) || !answer.at(at).is_number()) return 0;
  const double speed = answer.at(at).get<double>();
  if (!(speed > 1.0)) return 0;
  return static_cast<uint32_t>(std::min(speed, static_cast<double>(std::numeric_limits<uint32_t>::max())));
}

// The answer text with think blocks, tool-call blocks and end-of-turn tokens removed.
std::string visible_text(std::string_view raw) {
  StreamFilterState state;
  std::string out = filter_stream_chunk(state, raw).value_or("");
  out += flush_stream_filter(state).value_or("");
  return out;
}

}  // namespace

std::string preface_instruction(std::string_view user_text) {
  std::string out = text::utf8_prefix_chars(user_text, kPrefaceInputChars);
  if (out.size() < user_text.size()) out += " …";
  out += "\n\n(In ONE short sentence, say what you are about to do with this. Do not answer it yet.)";
  return out;
}

void note_preface_prompt_speed(ChatTurnState& turns, uint32_t prompt_speed) {
  if (prompt_speed != 0) turns.measured_prompt_speed.store(prompt_speed);
}

TurnPreface generate_turn_preface(const ChatTurnState& turns, HttpClient& client,
                                  const PrefaceRequest& request) {
  if (turns.measured_prompt_speed.load() < kPrefaceMinPromptSpeed) return {};
  if (!request.messages || !request.messages->is_array()) return {};
  const json& messages = *request.messages;

  std::optional<size_t> last_user;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].is_object() && messages[i].value("role", json()) == "user") {
      last_user = i;
      break;
    }
  }
  if (!last_user) return {};
  const std::string user_text = text_content(messages[*last_user]);

  json copy = messages;
  copy[*last_user]["content"] = preface_instruction(user_text);
  json body = lanes::engine_chat_body({.model = request.model,
                                       .messages = std::move(copy),
                                       .stream = false,
                                       .temperature = 0.2,
                                       .max_tokens = 28,
                                       .thinking_off = true});
  lanes::pin_kv_slot(body, request.conversation_id, request.slot_count);

  HttpRequest post;
  post.method = "POST";
  post.url = request.completions_url;
  post.headers = {{"Content-Type", "application/json"}};
  for (const auto& header : request.lane_headers) post.headers.push_back(header);
  post.body = dump_json(body);
  post.connect_timeout = kPrefaceTimeLimit;
  post.total_timeout = kPrefaceTimeLimit;

  const Clock& clock = turns.clock();
  const auto started = clock.steady_now();
  // The preface waits for its slot's turn on the engine within its own time limit.
  std::optional<lanes::EngineTurn> turn;
  if (request.gate) {
    const auto until = started + kPrefaceTimeLimit;
    turn = request.gate->acquire(lanes::engine_claim_of_body(post.body),
                                 [&clock, until] { return clock.steady_now() >= until; });
    if (!turn) {
      log::out(fmt::format("[PreRead] the lane's slot stayed busy for {}ms - no thought shown",
                           whole_ms(clock.steady_now() - started)));
      return {};
    }
  }
  auto answer = client.fetch(std::move(post));
  const uint64_t elapsed = whole_ms(clock.steady_now() - started);
  if (!answer) {
    log::out(fmt::format("[PreRead] lane error after {}ms - no thought shown: {}", elapsed,
                         answer.error().message));
    return {};
  }
  if (answer->head.status < 200 || answer->head.status > 299) {
    log::out(fmt::format("[PreRead] lane answered {} after {}ms - no thought shown", answer->head.status,
                         elapsed));
    return {};
  }
  auto parsed = parse_json(answer->body);
  if (!parsed) return {};

  TurnPreface preface;
  preface.prompt_speed = reported_prompt_speed(*parsed);
  const json::json_pointer content_at("/choices/0/message/content");
  const std::string raw = parsed->contains(content_at) && parsed->at(content_at).is_string()
                              ? parsed->at(content_at).get<std::string>()
                              : "";
  const std::string sentence = text::utf8_prefix_chars(text::trim(visible_text(raw)), kPrefaceSentenceChars);
  if (sentence.empty()) {
    log::out(fmt::format("[PreRead] empty thought after {}ms - nothing shown", elapsed));
    return {};
  }

  // A model that only repeats the person's words (or its own last reply) has no thought to show.
  const std::string key = echo_key(sentence);
  std::optional<std::string> last_reply;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].is_object() && messages[i].value("role", json()) == "assistant") {
      auto it = messages[i].find("content");
      if (it != messages[i].end() && it->is_string() && !text::trim(it->get<std::string>()).empty())
        last_reply = it->get<std::string>();
      break;
    }
  }
  if ((last_reply && echo_key(*last_reply) == key) || echo_key(user_text) == key) {
    log::out("[PreRead] discarded an echo instead of a thought");
    return {};
  }
  preface.sentence = sentence;
  return preface;
}

}  // namespace sivo::chat
