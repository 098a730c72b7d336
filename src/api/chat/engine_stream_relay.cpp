#include "api/chat/engine_stream_relay.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "api/chat/coding_task_direct.h"
#include "core/json.h"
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
// engine request ends with the stream object.
asio::awaitable<void> relay(std::unique_ptr<http::AsyncHttpStream> stream, http::EventSender sender,
                            EngineLineReader reader) {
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
      continue;
    }
    // The end of the reply, or a failure that ended it: a last unfinished line still counts.
    if (std::optional<std::string> rest = splitter.finish()) co_await send_line(*rest);
    break;
  }
  sender.close();
}

// The head of the engine's reply, or nothing when it failed before one came.
asio::awaitable<std::optional<HttpHead>> wait_head(http::AsyncHttpStream& stream) {
  http::AsyncHttpStream::Event event = co_await stream.next();
  if (auto* head = std::get_if<HttpHead>(&event)) co_return std::move(*head);
  co_return std::nullopt;
}

}  // namespace

json content_chunk(const ChunkIdentity& identity, std::string_view content) {
  return chunk(identity, json{{"content", std::string(content)}}, nullptr);
}

json final_chunk(const ChunkIdentity& identity) { return chunk(identity, json::object(), "stop"); }

std::vector<std::string> EngineLineReader::read_line(std::string_view line) {
  std::vector<std::string> events;
  if (done_) return events;
  std::optional<lanes::EngineStreamRecord> record =
      lanes::EngineStreamReader(lanes::EngineFraming::either).read_line(line);
  if (!record) return events;
  const lanes::EngineDelta delta = record->end ? lanes::EngineDelta{} : lanes::engine_delta(record->record);
  if (!delta.content.empty()) events.push_back(dump_json(content_chunk(identity_, delta.content)));
  if (record->end || delta.finished) {
    done_ = true;
    events.push_back(dump_json(final_chunk(identity_)));
    events.emplace_back(kDoneEvent);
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
  const std::string lane_text = dump_json(lane_body);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (const StreamEngine& engine : stream_engines(state, services)) {
    const bool ollama = engine.dialect == lanes::EngineDialect::ollama;
    HttpRequest request = lanes::engine_chat_request(
        engine.dialect, fmt::format("http://127.0.0.1:{}", engine.port), &state.lanes->api_keys, engine.port,
        ollama ? ollama_body : lane_text, services.engine_stream_limit);
    auto stream = std::make_unique<http::AsyncHttpStream>(*state.http_client, std::move(request), executor);
    std::optional<HttpHead> head = co_await wait_head(*stream);
    if (!head || head->status < 200 || head->status > 299) continue;

    http::EventStreamResponse events = http::make_event_stream_response();
    asio::co_spawn(
        executor, relay(std::move(stream), std::move(events.sender), EngineLineReader(identity)),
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
