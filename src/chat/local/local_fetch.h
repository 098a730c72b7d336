// How the chat turn reaches model servers on loopback: the shared HTTP client, the base URL of a
// port (tests map the fixed ports of Ollama and the lanes onto stand-ins) and the pause between
// attempts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "http/async_fetch.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"

namespace sivo::chat {

// "http://127.0.0.1:<port>".
std::string loopback_url(uint16_t port);

// An asynchronous sleep on the awaiting coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay);

struct LocalReach {
  HttpClient& http;
  std::function<std::string(uint16_t port)> base_url = loopback_url;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause = sleep_for;
  const lanes::LaneApiKeys* api_keys = nullptr;  // the node's lane keys; none: no key is sent
  // The node's engine gates and the port they guard: a request to that port takes its turn on the
  // engine first. None: nothing waits.
  lanes::GatedPort gated;
};

// Awaiting one request without holding a thread is the transport's; the chat calls it by this name.
using http::fetch_awaitable;

// A JSON POST to `url` with a time-out for the whole request.
HttpRequest json_post(std::string url, std::string body, std::chrono::seconds timeout);

}  // namespace sivo::chat
