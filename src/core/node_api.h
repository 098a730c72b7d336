// Requests to this node's own HTTP API: 127.0.0.1 at the node's bound port, never through a
// proxy, one time limit for the connect and the whole answer. The one builder of them, so every
// part of the node that asks its own routes (the operator's tools, the chat's hand-off, the undo
// snapshot, the prompt's probes) asks them the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/http_client.h"

namespace sivo {

struct NodeApiCall {
  std::string method = "GET";
  std::string path;     // the route with its query ("/api/...")
  HttpHeaders headers;  // the caller's credentials and content type
  std::string body;
  std::chrono::milliseconds limit = std::chrono::seconds(10);
};

HttpRequest node_api_request(uint16_t port, NodeApiCall call);

}  // namespace sivo
