// Test helpers of this folder: the names of the shared test kit (sivo::testing), whose scripted
// loopback server the lane stand-ins are made of, an OpenAI-compatible reply with one assistant
// message, and a port nothing listens on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/testing/closed_port.h"
#include "chat/local/testing/recorded_pauses.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "providers/testing/provider_key_check.h"

namespace sivo::chat::testing {

using nlohmann::json;
using namespace sivo::testing;

// A chat completion whose one choice is an assistant message with `content` (and the reasoning
// text, when there is one).
inline std::string openai_reply(const json& content, const std::string& reasoning = "") {
  json message = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  return json{{"choices", json::array({{{"message", message}}})}}.dump();
}

// A lane stand-in answering every request with one status and body. With a key it plays an
// OpenAI-compatible provider and refuses, as that service does, a request without that key.
struct FixedLane {
  int status = 200;
  std::string body;
  std::string key;
  StubHttpServer server{[this](const StubRequest& r, StubConnection& c) {
    if (!key.empty() && !provider_key_accepted(r, c, "openai-compat", key)) return;
    c.send_response(status, "application/json", body);
  }};
  json request(size_t i = 0) const { return json::parse(server.requests().at(i).body); }
  size_t count() const { return server.request_count(); }
};

// A failing lane answer (its status and body) and the start of the error text it must give.
struct ReplyFailureCase {
  const char* name;
  int status;
  std::string body;
  std::string expected_prefix;
};

// A loopback port that refuses connections, held so that no test beside this one can take it.
inline uint16_t dead_port() { return sivo::testing::refusing_port_for_the_process(); }

}  // namespace sivo::chat::testing
