#include "api/models/ollama_pull_route.h"

#include "api/models/off_io.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_access.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "http/async_http_stream.h"
#include "http/event_stream.h"

namespace sivo::api::models {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

http::Response pull_error(int status, const std::string& message) {
  return http::Response::json(status, dump_json(json{{"error", message}}));
}

std::string model_of(const json& body) {
  for (const char* key : {"model_name", "name"}) {
    const auto it = body.find(key);
    if (it != body.end())
      return it->is_string() ? std::string(text::trim(it->get<std::string>())) : std::string();
  }
  return {};
}

// Passes Ollama's bytes on as they come; a slow client slows the reading from Ollama, and a client
// that left ends the pull's connection.
asio::awaitable<void> relay_pull(std::unique_ptr<http::AsyncHttpStream> stream, http::EventSender sender) {
  for (;;) {
    http::AsyncHttpStream::Event event = co_await stream->next();
    auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&event);
    if (!chunk) {
      if (auto* failure = std::get_if<HttpError>(&event))
        log::out(fmt::format("[Models] Ollama pull stream ended early: {}", failure->message));
      break;
    }
    const bool delivered = co_await sender.send(std::move(chunk->bytes));
    if (!delivered) break;
  }
  sender.close();
}

}  // namespace

asio::awaitable<http::Response> post_models_pull(http::Request& request, const ModelsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const std::string model = model_of(std::get<json>(parsed));
  if (model.empty()) co_return pull_error(400, "model_name is required");

  const std::string body = dump_json(json{{"name", model}, {"stream", true}});
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::string last_failure;
  for (uint16_t port : deps.ollama_ports) {
    HttpRequest pull;
    pull.method = "POST";
    pull.url = fmt::format("http://127.0.0.1:{}/api/pull", port);
    pull.headers.emplace_back("Content-Type", "application/json");
    pull.body = body;
    pull.no_proxy = true;
    auto stream = std::make_unique<http::AsyncHttpStream>(*deps.lanes.http_client, std::move(pull), executor);
    http::AsyncHttpStream::Event first = co_await stream->next();
    if (auto* failure = std::get_if<HttpError>(&first)) {
      last_failure = fmt::format("Ollama not reachable on port {}: {}", port, failure->message);
      continue;
    }
    const HttpHead* head = std::get_if<HttpHead>(&first);
    if (!head) {
      last_failure = fmt::format("Ollama not reachable on port {}: the answer had no head", port);
      continue;
    }
    if (head->status >= 200 && head->status <= 299) {
      log::out(fmt::format("[Models] pulling {} through Ollama on port {}", model, port));
      http::EventStreamResponse relayed = http::make_line_stream_response(16);
      asio::co_spawn(executor, relay_pull(std::move(stream), std::move(relayed.sender)),
                     [](std::exception_ptr error) {
                       if (!error) return;
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         log::err(fmt::format("[Models] relaying an Ollama pull failed: {}", e.what()));
                       }
                     });
      co_return std::move(relayed.response);
    }
    const int status = head->status;
    std::string answer;
    for (;;) {
      http::AsyncHttpStream::Event next = co_await stream->next();
      auto* chunk = std::get_if<http::AsyncHttpStream::Chunk>(&next);
      if (!chunk) break;
      answer += chunk->bytes;
      if (answer.size() > 4096) break;
    }
    last_failure = fmt::format("Ollama pull failed on port {}: {} {} {}", port, status,
                               http_reason_phrase(status), text::utf8_prefix_chars(answer, 200));
  }
  co_return pull_error(502, last_failure);
}

asio::awaitable<http::Response> post_models_delete(http::Request& request, const ModelsDeps& deps) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json& body = std::get<json>(parsed);
  // Taken as given: a name of blanks is a name.
  const auto name = body.is_object() && body.contains("name") && body["name"].is_string()
                        ? body["name"].get<std::string>()
                        : std::string();
  if (name.empty()) co_return http::Response::json(200, dump_json(json{{"error", "name is required"}}));
  auto removal = [ports = deps.ollama_ports, client = deps.lanes.http_client, name] {
    size_t accepted = 0;
    for (uint16_t port : ports) {
      if (!client) break;
      HttpRequest remove;
      remove.method = "DELETE";
      remove.url = fmt::format("http://127.0.0.1:{}/api/delete", port);
      remove.headers.emplace_back("Content-Type", "application/json");
      remove.body = dump_json(json{{"name", name}});
      remove.no_proxy = true;
      remove.total_timeout = std::chrono::seconds(10);
      if (client->fetch_ok(std::move(remove))) ++accepted;
    }
    return accepted;
  };
  const size_t accepted = co_await off_io(deps.lanes.blocking_pool, std::move(removal), size_t{0});
  if (accepted == 0)
    co_return http::Response::json(
        200, dump_json(json{{"ok", false}, {"error", "no local model server removed " + name}, {"name", name}}));
  log::out(fmt::format("[Models] {} removed by {} local model server(s)", name, accepted));
  co_return http::Response::json(200, dump_json(json{{"ok", true}, {"deleted", name}}));
}

}  // namespace sivo::api::models
