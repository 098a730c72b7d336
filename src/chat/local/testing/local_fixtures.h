// Test helpers of this folder: the names of the scripted loopback server the lane stand-ins are
// made of, an OpenAI-compatible reply with one assistant message, and a port nothing listens on.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/local/testing/recorded_pauses.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"

namespace sivo::chat::testing {

using nlohmann::json;
using sivo::testing::run_awaitable;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

// A chat completion whose one choice is an assistant message with `content` (and the reasoning
// text, when there is one).
inline std::string openai_reply(const json& content, const std::string& reasoning = "") {
  json message = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  return json{{"choices", json::array({{{"message", message}}})}}.dump();
}

// A loopback port that was open a moment ago and is closed now.
inline uint16_t dead_port() {
  StubHttpServer gone([](const StubRequest&, StubConnection&) {});
  return gone.port();
}

}  // namespace sivo::chat::testing
