#include "chat/turn/answer_cards.h"
#include "chat/turn/turn_event_objects.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <variant>

#include "chat/reply/answer_card.h"
#include "chat/state/chat_lane_slots.h"
#include "chat/state/engine_turn_wait.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "http/async_http_stream.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "server/app_state.h"

namespace sivo::chat {

namespace asio = boost::asio;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSingleSlotReason =
    "chat lane has a single slot; asking the sibling instead of evicting its KV";

// Events are built outside the coroutines: g++ 12 miscompiles braced JSON initialisers holding
// string literals inside a coroutine body.
ordered card_live_event(const ordered* data) {
  ordered e;
  e["type"] = "card_live";
  e["data"] = data != nullptr ? *data : ordered(nullptr);
  return e;
}


json card_request_body(json messages, std::optional<int32_t> slot) {
  json body = lanes::engine_chat_body({.model = "local",
                                       .messages = std::move(messages),
                                       .stream = true,
                                       .temperature = 0.0,
                                       .max_tokens = kCardMaxTokens,
                                       .thinking_off = true});
  body["response_format"] = {
      {"type", "json_schema"},
      {"json_schema", {{"name", "decision"}, {"strict", true}, {"schema", answer_card_schema()}}}};
  if (slot) body["id_slot"] = *slot;
  return body;
}

void trim_trailing_white_space(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
}

std::string trim_newlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Appends a card block on a line of its own and sends the same text as a "delta".
asio::awaitable<void> append_card(const TurnEventSend& send, TurnAnswer& answer, std::string_view block) {
  const std::string card = trim_newlines(block);
  trim_trailing_white_space(answer.text);
  answer.text += "\n" + card;
  ordered event = content_event("delta", "\n" + card);
  co_await send(event);
}

// The live preview of a card call: the growing text, tried at most every 80 ms, sent only when it
// reads differently from the last one sent.
class CardPreview {
 public:
  CardPreview(const Clock& clock, TurnEventSend send)
      : clock_(clock), send_(std::move(send)), last_attempt_(clock.steady_now()) {}

  asio::awaitable<void> after_chunk(const std::string& streamed) {
    const auto now = clock_.steady_now();
    if (now - last_attempt_ < kCardPreviewEvery) co_return;
    last_attempt_ = now;
    const std::optional<ordered> card = preview_answer_card(streamed);
    if (!card) co_return;
    std::string compact = card->dump(-1, ' ', false, json::error_handler_t::replace);
    if (compact == last_sent_) co_return;
    last_sent_ = std::move(compact);
    if (!send_) co_return;
    const ordered event = card_live_event(&(*card)["data"]);
    co_await send_(event);
  }

 private:
  const Clock& clock_;
  TurnEventSend send_;
  std::chrono::steady_clock::time_point last_attempt_;
  std::string last_sent_;
};

}  // namespace

asio::awaitable<Result<std::string>> stream_answer_card(const LocalReach& reach, json messages, uint16_t port,
                                                        std::optional<int32_t> slot, TurnEventSend send) {
  const auto executor = co_await asio::this_coro::executor;
  HttpRequest post =
      lanes::engine_chat_request(lanes::EngineDialect::openai, reach.base_url(port), reach.api_keys, port,
                                 dump_json(card_request_body(std::move(messages), slot)),
                                 std::chrono::duration_cast<Clock::Duration>(kCardCallLimit));
  http::AsyncHttpStream stream(reach.http, std::move(post), executor);
  http::AsyncHttpStream::Event first = co_await stream.next();
  if (auto* failed = std::get_if<HttpError>(&first))
    co_return fail(fmt::format("main lane {}: {}", port, failed->message));
  const HttpHead* head = std::get_if<HttpHead>(&first);
  if (head == nullptr)
    co_return fail(fmt::format("main lane {}: the connection closed before an answer", port));
  const int status = head->status;
  if (status < 200 || status > 299) {
    const std::string_view phrase = http_reason_phrase(status);
    co_return fail(phrase.empty() ? fmt::format("main lane {} returned {}", port, status)
                                  : fmt::format("main lane {} returned {} {}", port, status, phrase));
  }

  CardPreview preview(reach.http.clock(), std::move(send));
  // A line's "data: " prefix is optional: a bare JSON line is read the same way.
  lanes::EngineStreamReader reader(lanes::EngineFraming::either);
  std::string streamed;
  bool done = false;
  const json::json_pointer content_at("/choices/0/delta/content");
  const auto on_record = [&](lanes::EngineStreamRecord&& record) {
    if (done) return;
    if (record.end) {
      done = true;
      return;
    }
    if (record.record.contains(content_at) && record.record.at(content_at).is_string())
      streamed += record.record.at(content_at).get_ref<const std::string&>();
  };
  while (!done) {
    http::AsyncHttpStream::Event event = co_await stream.next();
    auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&event);
    if (chunk == nullptr) {
      // The end of the body, or a read error: what came so far is the answer.
      if (std::holds_alternative<http::AsyncHttpStream::End>(event)) reader.finish(on_record);
      break;
    }
    reader.feed(chunk->bytes, on_record);
    co_await preview.after_chunk(streamed);
  }
  std::string answer(text::trim(streamed));
  if (answer.empty()) co_return fail("main lane streamed an empty card");
  co_return answer;
}

asio::awaitable<std::optional<std::string>> compose_answer_card(const DecisionLanes& lanes,
                                                                std::string question, std::string answer,
                                                                uint16_t chat_port, TurnEventSend send) {
  const Clock& clock = lanes.reach.http.clock();
  const auto start = clock.steady_now();
  std::optional<json> messages = answer_card_messages(question, answer);
  if (!messages) co_return std::nullopt;

  std::optional<Result<std::string>> reply;
  std::string first_error;
  if (!lanes.decisions_share_chat_lane) {
    first_error = std::string(kSingleSlotReason);
  } else {
    std::optional<int32_t> slot;
    if (lanes.decision_slot != -1) slot = lanes.decision_slot;
    // The card takes its slot's turn on the chat lane's engine first, within the card's limit.
    auto taking = decision_engine_turn(lanes, chat_port, dump_json(card_request_body(*messages, slot)),
                                       std::chrono::duration_cast<Clock::Duration>(kCardCallLimit));
    Result<std::optional<lanes::EngineTurn>> turn = co_await std::move(taking);
    if (turn) {
      auto call = stream_answer_card(lanes.reach, *messages, chat_port, slot, send);
      reply = co_await std::move(call);
      if (!*reply) first_error = reply->error().message;
    } else {
      first_error = turn.error().message;
    }
  }
  if (!reply || !*reply) {
    const SiblingLane sibling =
        lanes.select_sibling ? lanes.select_sibling(chat_port) : select_decision_lane_port(lanes, chat_port);
    if (!sibling.usable) {
      log::out(fmt::format("[Card] no card for this answer: {}", first_error));
      co_return std::nullopt;
    }
    log::out(fmt::format("[Card] main lane {} could not compose ({}) - asking lane {}", chat_port,
                         first_error, sibling.port));
    auto call = stream_answer_card(lanes.reach, std::move(*messages), sibling.port, std::nullopt, send);
    reply = co_await std::move(call);
    if (!*reply) {
      log::out(fmt::format("[Card] no card for this answer: {}; lane {} also failed: {}", first_error,
                           sibling.port, reply->error().message));
      co_return std::nullopt;
    }
  }

  const std::optional<ordered> card = parse_answer_card(**reply);
  if (!card) {
    // The client drops whatever preview it showed.
    if (send) {
      const ordered withdraw = card_live_event(nullptr);
      co_await send(withdraw);
    }
    co_return std::nullopt;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
  log::out(fmt::format("[Card] composed in {}ms for this answer", ms));
  co_return answer_card_block(*card);
}

asio::awaitable<std::optional<std::string>> request_answer_card(const LocalReach& reach, uint16_t port,
                                                                std::optional<int32_t> slot,
                                                                std::string question, std::string answer) {
  std::optional<json> messages = answer_card_messages(question, answer);
  if (!messages) co_return std::nullopt;
  json body = card_request_body(std::move(*messages), slot);
  body["stream"] = false;
  body["response_format"]["json_schema"]["name"] = "answer_card";
  HttpRequest post = lanes::engine_chat_request(
      lanes::EngineDialect::openai, reach.base_url(port), reach.api_keys, port, dump_json(body),
      std::chrono::duration_cast<Clock::Duration>(kSseCardCallLimit));
  // On the gated lane the card takes its slot's turn on the engine within the card's limit.
  const Clock* clock = &reach.http.clock();
  const auto until = clock->steady_now() + kSseCardCallLimit;
  std::function<bool()> give_up = [clock, until] { return clock->steady_now() >= until; };
  auto waiting = await_turn_for_body(reach.gated, port, post.body, {}, std::move(give_up));
  std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  if (!turn) co_return std::nullopt;
  auto fetch = fetch_awaitable(reach.http, std::move(post));
  auto response = co_await std::move(fetch);
  turn->release();
  if (!response || response->head.status < 200 || response->head.status > 299) co_return std::nullopt;
  const json reply = parse_json_or_discarded(response->body);
  if (reply.is_discarded()) co_return std::nullopt;
  const std::string content = lanes::engine_reply_content(lanes::EngineDialect::openai, reply);
  const std::optional<ordered> card = parse_answer_card(content);
  if (!card) co_return std::nullopt;
  co_return answer_card_block(*card);
}

AnswerCardWriter node_answer_card_writer(server::AppState& state) {
  server::AppState* app = &state;
  return [app](std::string question, std::string answer, uint16_t chat_port,
               TurnEventSend send) -> asio::awaitable<std::optional<std::string>> {
    // The decision values the turn's slot plan published (a cloud-answered turn may use any slot).
    auto slots = chat_lane_slots(*app);
    const DecisionLanes lanes = DecisionLanes::for_state(*app, &slots->plan);
    auto compose =
        compose_answer_card(lanes, std::move(question), std::move(answer), chat_port, std::move(send));
    co_return co_await std::move(compose);
  };
}

asio::awaitable<void> add_answer_cards(const std::string& question, const PreparedCards& prepared,
                                       const AnswerCardWriter& writer, uint16_t chat_port,
                                       const TurnEventSend& send, TurnAnswer& answer) {
  // The clock card only beside an answer that states the time it shows.
  if (prepared.clock_card && prepared.clock_time) {
    const std::string& time = *prepared.clock_time;
    const bool states_time = answer.text.find(time) != std::string::npos ||
                             text::to_lower(answer.text).find(text::to_lower(time)) != std::string::npos;
    if (states_time) {
      answer.text += *prepared.clock_card;
      ordered event = content_event("delta", *prepared.clock_card);
      co_await send(event);
    }
  }
  // The weather card, unless a card is in the answer already.
  if (prepared.weather_card && !text::trim(answer.text).empty() &&
      answer.text.find(kCardFence) == std::string::npos) {
    co_await append_card(send, answer, *prepared.weather_card);
  }
  // A composed card for a long answer a model wrote.
  if (!answer.answered || !writer || !card_wanted(answer.text)) co_return;
  asio::awaitable<std::optional<std::string>> compose = writer(question, answer.text, chat_port, send);
  const std::optional<std::string> block = co_await std::move(compose);
  if (block) co_await append_card(send, answer, *block);
}

}  // namespace sivo::chat
