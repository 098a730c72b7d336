// A blocking WebSocket client for tests: it connects to one of this machine's own servers
// (127.0.0.1 only), tells a refused upgrade apart from a transport failure, and reads text
// messages with a time limit. It runs on an io_context of its own, driven only while one of its
// calls waits, so a test needs no threads for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace sivo::http::testing {

class WebSocketTestClient;

struct WebSocketConnectResult {
  std::unique_ptr<WebSocketTestClient> client;  // set when the upgrade was accepted
  int status = 0;                               // 101 on success, else the refusal's status; 0: no answer
  std::string body;                             // the body of a refused upgrade
  Headers headers;                              // the headers of the answer
  std::string error;                            // why it failed, when it did
};

// Opens a WebSocket to 127.0.0.1:port at `target` (path and query). `headers` are added to the
// upgrade request (e.g. Origin, Authorization); Host is "127.0.0.1:<port>" unless given.
WebSocketConnectResult connect_websocket(uint16_t port, std::string_view target, const Headers& headers = {},
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// What a read up to an event of a given type collected.
struct EventsUntil {
  std::vector<nlohmann::json> events;  // every JSON message read, the wanted one last when found
  bool found = false;                  // the wanted event arrived within the limit
};

class WebSocketTestClient {
 public:
  ~WebSocketTestClient();
  WebSocketTestClient(const WebSocketTestClient&) = delete;
  WebSocketTestClient& operator=(const WebSocketTestClient&) = delete;

  // Sends one text message; false when the connection is gone.
  bool send_text(std::string_view text);
  bool send_json(const nlohmann::json& value);

  // The next text message, or nothing when none arrives within `limit` or the connection closed.
  // A message that is not read in time stays pending and is returned by a later read.
  std::optional<std::string> read_text(std::chrono::milliseconds limit);
  // The next message parsed as JSON; a message that is no JSON is returned as a JSON string.
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds limit);
  // Reads JSON messages until one whose "type" is `type` arrives, or `limit` passes in total.
  EventsUntil read_until_type(std::string_view type, std::chrono::milliseconds limit);
  // The same, up to the first event whose "type" is any of `types`.
  EventsUntil read_until_one_of(const std::vector<std::string>& types, std::chrono::milliseconds limit);

  // Waits up to `limit` for the peer's close (messages arriving on the way are kept for later
  // reads); true once the connection is closed.
  bool wait_closed(std::chrono::milliseconds limit);
  bool closed() const;
  // The code of the peer's close frame, once one arrived.
  std::optional<uint16_t> close_code() const;

  // Sends a close frame and waits briefly for the peer's answer.
  void close(uint16_t code = 1000);

 private:
  friend WebSocketConnectResult connect_websocket(uint16_t, std::string_view, const Headers&,
                                                  std::chrono::milliseconds);
  struct State;
  explicit WebSocketTestClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace sivo::http::testing
