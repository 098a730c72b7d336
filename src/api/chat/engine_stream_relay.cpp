#include "api/chat/engine_stream_relay.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/chat/coding_task_direct.h"
#include "chat/reply/compare_text.h"
#include "chat/reply/quality_repair.h"
#include "chat/turn/chat_lane_completion.h"
#include "chat/state/engine_turn_wait.h"
#include "chat/turn/chat_lane_wait.h"
#include "chat/turn/lane_waits.h"
#include "core/json.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/stream_decoder.h"
#include "core/text.h"
#include "http/async_http_stream.h"
#include "http/event_stream.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::api::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kDoneEvent = "[DONE]";
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// The opening of a screened answer is decided at its first sentence's end, once the check has let
// this much of it through (a denial says so within its first words), or once the engine has
// written this much.
constexpr size_t kOpeningShownBytes = 80;
constexpr size_t kOpeningHeldBytes = 240;
// How long the rewrite of an answer that denied its context may take.
constexpr std::chrono::seconds kDenialRewriteLimit{120};

// The rewrite of a streamed answer whose opening denied its context: the lane's call and the
// messages the answer was asked with. No call: the denial goes out as it stands.
struct DenialRewrite {
  sivo::chat::RewriteCall call;
  json messages;
};

// Whether an answer that opens so may go on to deny its context: a denial opens with its speaker or
// an apology ("I'm sorry, but as an AI, I don't have access..."); an opening whose first word is
// written and is none of those is not held.
bool may_open_a_denial(std::string_view opening) {
  static constexpr std::string_view kOpeners[] = {"i",   "i'm",        "im",      "sorry",   "as",
                                                  "my",  "apologies", "however", "while",   "although",
                                                  "unfortunately"};
  const std::string lower = text::ascii_lower(text::trim(opening));
  const size_t end = lower.find_first_of(" ,.!?\n");
  if (end == std::string::npos) return true;  // the first word is still being written
  std::string first = lower.substr(0, end);
  if (const size_t curly = first.find("\xE2\x80\x99"); curly != std::string::npos) first.replace(curly, 3, "'");
  return std::find(std::begin(kOpeners), std::end(kOpeners), first) != std::end(kOpeners);
}

// Whether the engine's text so far has ended its first sentence (a line break, or ".", "!" or "?"
// before white space).
bool first_sentence_ended(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') return true;
    if ((raw[i] == '.' || raw[i] == '!' || raw[i] == '?') && i + 1 < raw.size() &&
        (raw[i + 1] == ' ' || raw[i + 1] == '\n'))
      return true;
  }
  return false;
}

json chunk(const ChunkIdentity& identity, json delta, json finish_reason) {
  return json{{"choices",
               json::array({json{
                   {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}, {"index", 0}}})},
              {"created", identity.created},
              {"id", identity.id},
              {"model", identity.model},
              {"object", "chat.completion.chunk"}};
}

// Relays the engine's reply until it ends, the done line came, or the client went away. The
// engine request ends with the stream object, and the engine turn (when the engine is the main
// lane) is given back with it.
asio::awaitable<void> relay(std::unique_ptr<http::AsyncHttpStream> stream, http::EventSender sender,
                            EngineLineReader reader, lanes::EngineTurn turn, DenialRewrite rewrite) {
  LineSplitter splitter;
  bool client_here = true;
  auto send_line = [&](std::string_view line) -> asio::awaitable<void> {
    for (std::string& event : reader.read_line(line)) {
      if (!client_here) co_return;
      client_here = co_await sender.send(std::move(event));
    }
  };
  while (client_here && !reader.done()) {
    http::AsyncHttpStream::Event event = co_await stream->next();
    if (auto* piece = std::get_if<http::AsyncHttpStream::Chunk>(&event)) {
      std::vector<std::string> lines;
      splitter.feed(piece->bytes, lines);
      for (const std::string& line : lines) {
        co_await send_line(line);
        if (reader.done() || !client_here) break;
      }
      // A client that left while the answer's sentence is held back is noticed without a write.
      if (sender.client_gone()) client_here = false;
      continue;
    }
    // The end of the reply, or a failure that ended it: a last unfinished line still counts.
    if (std::optional<std::string> rest = splitter.finish()) co_await send_line(*rest);
    break;
  }
  for (std::string& event : reader.finish()) {
    if (!client_here) break;
    client_here = co_await sender.send(std::move(event));
  }
  stream.reset();
  turn.release();
  // The engine is given back before the rewrite takes its own turn on it.
  if (reader.denied() && client_here) {
    std::optional<std::string> rewritten;
    if (rewrite.call) {
      const json& request = rewrite.messages;
      asio::awaitable<std::optional<std::string>> rewriting =
          sivo::chat::rewrite_context_denial(rewrite.call, request, reader.opening());
      const std::optional<std::string> asked = co_await std::move(rewriting);
      if (asked) rewritten = sivo::chat::kept_rewrite(sivo::chat::screened_rewrite_text(*asked, request), request);
    }
    for (std::string& event : reader.resume(std::move(rewritten))) {
      if (!client_here) break;
      client_here = co_await sender.send(std::move(event));
    }
  }
  sender.close();
}

// The head of the engine's reply, or nothing when it failed before one came.
asio::awaitable<std::optional<HttpHead>> wait_head(http::AsyncHttpStream& stream) {
  http::AsyncHttpStream::Event event = co_await stream.next();
  if (auto* head = std::get_if<HttpHead>(&event)) co_return std::move(*head);
  co_return std::nullopt;
}

// Whether something listens on the loopback port: one connect, made on the calling connection's own
// thread. An Ollama port that refuses it is not asked: the engine client's request would meet the
// same refusal after its quick retries, each a round through the client's thread, which put a few
// milliseconds before the first token of every streamed answer on a machine without Ollama.
asio::awaitable<bool> loopback_port_listening(uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket.async_connect(at, kAwaitTuple);
  co_return !ec;
}

// One request of a streamed answer to an engine: the stream with the head of a 2xx reply read
// and the engine turn it holds, or neither.
struct EngineAttempt {
  std::unique_ptr<http::AsyncHttpStream> stream;
  std::optional<lanes::EngineTurn> turn;
  // No reply came, or the lane's own answer of a lane not serving this request yet: 401 or 403
  // (it was started again with another key) or 503 (its model is still loading).
  bool lane_not_serving = false;
};

asio::awaitable<EngineAttempt> ask_engine(server::AppState& state, const ChatRouteServices& services,
                                          const StreamEngine& engine, const lanes::GatedPort& gated,
                                          const std::string& body, const asio::any_io_executor& executor) {
  EngineAttempt attempt;
  HttpRequest request =
      lanes::engine_chat_request(engine.dialect, fmt::format("http://127.0.0.1:{}", engine.port),
                                 &state.lanes->api_keys, engine.port, body, services.engine_stream_limit);
  auto waiting = sivo::chat::await_turn_for_body(gated, engine.port, request.body, {}, {});
  std::optional<lanes::EngineTurn> turn = co_await std::move(waiting);
  if (!turn) co_return attempt;
  auto stream = std::make_unique<http::AsyncHttpStream>(*state.http_client, std::move(request), executor);
  std::optional<HttpHead> head = co_await wait_head(*stream);
  if (!head || head->status < 200 || head->status > 299) {
    attempt.lane_not_serving = !head || head->status == 401 || head->status == 403 || head->status == 503;
    co_return attempt;  // the stream and the turn end here, before any wait for the lane
  }
  attempt.stream = std::move(stream);
  attempt.turn = std::move(turn);
  co_return attempt;
}

}  // namespace

json usage_object(const lanes::EngineUsage& usage) {
  return json{{"completion_tokens", usage.completion_tokens},
              {"prompt_tokens", usage.prompt_tokens},
              {"total_tokens", usage.prompt_tokens + usage.completion_tokens}};
}

std::string finish_reason_of(const lanes::EngineUsage& usage) {
  return usage.cut_by_limit ? "length" : "stop";
}

json content_chunk(const ChunkIdentity& identity, std::string_view content) {
  return chunk(identity, json{{"content", std::string(content)}}, nullptr);
}

json final_chunk(const ChunkIdentity& identity, std::string_view finish_reason) {
  return chunk(identity, json::object(), std::string(finish_reason));
}

json usage_chunk(const ChunkIdentity& identity, const lanes::EngineUsage& usage) {
  json c = chunk(identity, json::object(), nullptr);
  c["choices"] = json::array();
  c["usage"] = usage_object(usage);
  return c;
}

bool wants_usage_chunk(const json& body) {
  if (!body.is_object()) return false;
  const json::json_pointer at("/stream_options/include_usage");
  return body.contains(at) && body.at(at).is_boolean() && body.at(at).get<bool>();
}

EngineLineReader::EngineLineReader(ChunkIdentity identity, bool include_usage, const json* screened_messages,
                                   bool rewrites_denials)
    : identity_(std::move(identity)), include_usage_(include_usage) {
  if (screened_messages) screen_.emplace(*screened_messages);
  opening_held_ = screened_messages != nullptr && rewrites_denials;
}

std::string EngineLineReader::chunk_text(json c) const {
  if (include_usage_) c["usage"] = nullptr;
  return dump_json(c);
}

std::string EngineLineReader::content_text(std::string_view content) {
  if (!content_frame_made_) {
    content_frame_made_ = true;
    // A content no identity can hold (control characters are written escaped), placed once: the
    // text around it is the same for every chunk of this stream, key order included.
    constexpr std::string_view kMark = "\x01\x02sivo content\x02\x01";
    const std::string whole = chunk_text(content_chunk(identity_, kMark));
    std::string mark_text;
    append_json_string(mark_text, kMark);
    const size_t at = whole.find(mark_text);
    if (at != std::string::npos && whole.find(mark_text, at + 1) == std::string::npos) {
      content_before_ = whole.substr(0, at);
      content_after_ = whole.substr(at + mark_text.size());
      content_frame_ok_ = true;
    }
  }
  if (!content_frame_ok_) return chunk_text(content_chunk(identity_, content));
  std::string text;
  text.reserve(content_before_.size() + content.size() + 2 + content_after_.size());
  text += content_before_;
  append_json_string(text, content);
  text += content_after_;
  return text;
}

void EngineLineReader::emit(std::vector<std::string>& events, std::string shown, bool last) {
  if (denied_) return;
  if (opening_held_) {
    opening_ += shown;
    const bool decided = last || first_sentence_ended(opening_raw_) || opening_.size() >= kOpeningShownBytes ||
                         opening_raw_.size() >= kOpeningHeldBytes || !may_open_a_denial(opening_);
    if (!decided) return;
    opening_held_ = false;
    if (sivo::chat::refuses_chat_context(opening_)) {
      log::out("[Stream] the answer's opening denied the context it was given - it is rewritten before any of it goes out");
      denied_ = true;
      done_ = true;
      return;
    }
    shown = std::move(opening_);
    opening_.clear();
  }
  if (!shown.empty()) events.push_back(content_text(shown));
}

void EngineLineReader::close(std::vector<std::string>& events) {
  done_ = true;
  if (screen_) emit(events, screen_->finish(), true);
  if (!denied_) closing_events(events);
}

std::vector<std::string> EngineLineReader::resume(std::optional<std::string> rewrite) {
  std::vector<std::string> events;
  if (!denied_) return events;
  denied_ = false;
  const std::string text = rewrite ? std::move(*rewrite) : std::move(opening_);
  if (!text.empty()) events.push_back(content_text(text));
  closing_events(events);
  return events;
}

void EngineLineReader::closing_events(std::vector<std::string>& events) {
  events.push_back(chunk_text(final_chunk(identity_, finish_reason_of(usage_))));
  if (include_usage_) events.push_back(dump_json(usage_chunk(identity_, usage_)));
  events.emplace_back(kDoneEvent);
}

std::vector<std::string> EngineLineReader::read_line(std::string_view line) {
  std::vector<std::string> events;
  if (done_) return events;
  std::optional<lanes::EngineStreamRecord> record =
      lanes::EngineStreamReader(lanes::EngineFraming::either).read_line(line);
  if (!record) return events;
  if (record->end) {
    close(events);
    return events;
  }
  lanes::read_engine_usage(record->record, usage_);
  const lanes::EngineDelta delta = lanes::engine_delta(record->record);
  if (!delta.content.empty()) {
    if (opening_held_) opening_raw_ += delta.content;
    emit(events, screen_ ? screen_->feed(delta.content) : delta.content, false);
  }
  if (!delta.finished) return events;
  // An Ollama done line carries its counts; the lane sends them in a chunk after its finish
  // reason, so its closing events wait for "[DONE]".
  if (record->record.contains("choices"))
    finishing_ = true;
  else
    close(events);
  return events;
}

std::vector<std::string> EngineLineReader::finish() {
  std::vector<std::string> events;
  if (finishing_ && !done_) {
    close(events);
  } else if (screen_ && !done_) {
    // A reply cut short still gives what of it the check lets through.
    emit(events, screen_->finish(), true);
  }
  return events;
}

std::vector<StreamEngine> stream_engines(const server::AppState& state, const ChatRouteServices& services) {
  std::vector<StreamEngine> engines;
  for (uint16_t port : services.ollama_ports)
    engines.push_back(StreamEngine{port, lanes::EngineDialect::ollama});
  if (state.lanes->ports.main != 0)
    engines.push_back(StreamEngine{state.lanes->ports.main, lanes::EngineDialect::openai});
  return engines;
}

asio::awaitable<std::optional<http::Response>> stream_completion_from_engines(
    server::AppState& state, const ChatRouteServices& services, const json& messages, const json& client_body,
    const ChunkIdentity& identity) {
  const json part_body = json{{"messages", messages}, {"model", identity.model}, {"stream", true}};
  const std::string ollama_body = dump_json(part_body);
  // The lane is asked with the client's own limits (max_tokens and the sampling options): without
  // them a model that never stops would run until the exchange's time limit cut it.
  json lane_body = copy_generation_params(client_body, part_body);
  lane_body["stream"] = true;
  // The lane's usage chunk gives the counts of the answer (and the client's usage chunk).
  lane_body["stream_options"] = json{{"include_usage", true}};
  const std::string lane_text = dump_json(lane_body);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The main lane's engine takes one piece of work per slot: an outside client's request waits for
  // its turn as a chat turn does, and holds it until the relay ends.
  const lanes::GatedPort gated{&state.lanes->turn_gates, state.lanes->ports.main};
  for (const StreamEngine& engine : stream_engines(state, services)) {
    const bool ollama = engine.dialect == lanes::EngineDialect::ollama;
    const std::string& engine_body = ollama ? ollama_body : lane_text;
    if (ollama) {
      const bool listening = co_await loopback_port_listening(engine.port);
      if (!listening) continue;
    }
    // The engine is asked at once: a lane that serves answers without a probe of its health first,
    // which would cost the first token a few round trips to the lane and the blocking pool. A main
    // lane that does not answer, is still loading its model or was started again with a new key
    // is then waited for as a chat turn waits (when the node's lane supervisor is there to bring
    // it back), and asked again with its key of now.
    EngineAttempt attempt = co_await ask_engine(state, services, engine, gated, engine_body, executor);
    if (!attempt.stream && attempt.lane_not_serving && !ollama && state.lanes->supervisor.get()) {
      asio::awaitable<bool> serving_check = sivo::chat::wait_for_chat_lane(
          state, engine.port, std::chrono::seconds(sivo::chat::lane_reload_wait_secs()));
      const bool serving = co_await std::move(serving_check);
      if (!serving) continue;
      attempt = co_await ask_engine(state, services, engine, gated, engine_body, executor);
    }
    if (!attempt.stream) continue;

    http::EventStreamResponse events = http::make_event_stream_response();
    // A denial is rewritten on the chat lane, as a finished answer's is.
    DenialRewrite rewrite{.messages = messages};
    if (!ollama)
      rewrite.call = sivo::chat::lane_completion_call(sivo::chat::default_local_lane_services(state), identity.model,
                                                      0.2, kDenialRewriteLimit, true);
    asio::co_spawn(
        executor,
        relay(std::move(attempt.stream), std::move(events.sender),
              EngineLineReader(identity, wants_usage_chunk(client_body), &messages, !ollama), std::move(*attempt.turn),
              std::move(rewrite)),
        [](std::exception_ptr error) {
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            log::err(fmt::format("[Stream] relaying an engine's streamed answer failed: {}", e.what()));
          }
        });
    co_return std::move(events.response);
  }
  co_return std::nullopt;
}

}  // namespace sivo::api::chat
