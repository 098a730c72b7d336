// A small blocking HTTP/1.1 client for this machine's own servers (127.0.0.1 only, never a
// proxy), for tests and local tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "http/message.h"

namespace sivo::http {

struct LoopbackRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query
  Headers headers;           // Host is added when missing
  std::string body;          // sent with Content-Length when not empty (or when method is not GET/HEAD)
};

struct LoopbackResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Keeps one connection to 127.0.0.1:port and reuses it for later requests while the server
// keeps it open (it reconnects when the server closed it between requests).
class LoopbackClient {
 public:
  explicit LoopbackClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends the request and reads the whole response, all within the timeout. Errors:
  // "timed out" or the connection's error text.
  Result<LoopbackResponse> send(const LoopbackRequest& request);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One request on a connection of its own.
Result<LoopbackResponse> loopback_request(uint16_t port, const LoopbackRequest& request,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace sivo::http
