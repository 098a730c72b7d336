// Test helper of the chat turn tests of both transports: a stand-in chat lane that answers each
// completion request with the next script (and keeps the request bodies) and every other request
// (health and liveness probes) with an empty object, and the pieces of an engine's answer, streamed or
// not.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"

namespace sivo::chat::testing {

// One server-sent event of an engine's stream.
inline std::string sse_chunk(const nlohmann::json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
// An OpenAI-style chunk carrying `text` as its delta content.
inline nlohmann::json delta(const std::string& text) {
  return nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}};
}

// A streamed answer of these words, a stop with a prompt count of 17, and the end marker.
inline void stream_words(sivo::testing::StubConnection& c, const std::vector<std::string>& words) {
  c.send_head(200, "text/event-stream");
  for (const auto& w : words) c.send(sse_chunk(delta(w)));
  c.send(sse_chunk(
      nlohmann::json{{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}},
                     {"timings", {{"prompt_n", 17}}}}));
  c.send("data: [DONE]\n\n");
}

// A non-streamed completion carrying `text` as the assistant's message.
inline void complete_with(sivo::testing::StubConnection& c, const std::string& text) {
  c.send_response(
      200, "application/json",
      nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump());
}

struct ScriptedLane {
  using Script = std::function<void(sivo::testing::StubConnection&)>;
  std::mutex mutex;
  std::vector<Script> scripts;
  std::vector<nlohmann::json> bodies;
  size_t next = 0;
  sivo::testing::StubHttpServer server{
      [this](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        if (request.target != "/v1/chat/completions") {
          c.send_response(200, "application/json", "{}");
          return;
        }
        Script script;
        {
          std::lock_guard lock(mutex);
          bodies.push_back(nlohmann::json::parse(request.body));
          if (next < scripts.size()) script = scripts[next++];
        }
        if (script) script(c);
      }};
  size_t completions() {
    std::lock_guard lock(mutex);
    return bodies.size();
  }
};

}  // namespace sivo::chat::testing
