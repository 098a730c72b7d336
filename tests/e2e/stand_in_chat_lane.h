// The pieces every stand-in chat lane of these tests shares: its answers to the node's probes of
// the lane, the person's latest words of a request, and a reply in each form the node asks for.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/testing/stub_http_server.h"

namespace sivo::e2e {

// The content of the latest user message with string content, or "".
inline std::string last_user_text(const nlohmann::json& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->is_object() && it->value("role", "") == "user" && (*it)["content"].is_string())
      return (*it)["content"].get<std::string>();
  return {};
}

// The body of a chat request; anything else (the window probe, the model list, the health check)
// is answered here as a serving lane answers it, and gives nothing.
inline std::optional<nlohmann::json> chat_request_body(const testing::StubRequest& request,
                                                       testing::StubConnection& c) {
  if (request.target == "/props") {
    c.send_response(200, "application/json", R"({"n_ctx":8192})");
    return std::nullopt;
  }
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (request.method != "POST" || request.target != "/v1/chat/completions" || !body.is_object()) {
    c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
    return std::nullopt;
  }
  return body;
}

// A finished reply of `text`.
inline void send_finished_reply(testing::StubConnection& c, std::string_view text) {
  c.send_response(200, "application/json",
                  nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", std::string(text)}}}}}}}
                      .dump());
}

// One piece of a streamed reply, and the stream's end.
inline void send_stream_piece(testing::StubConnection& c, std::string_view text) {
  c.send("data: " + nlohmann::json{{"choices", {{{"delta", {{"content", std::string(text)}}}}}}}.dump() + "\n\n");
}
inline void send_stream_end(testing::StubConnection& c) {
  c.send("data: " +
         nlohmann::json{{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}}}}.dump() +
         "\n\n");
  c.send("data: [DONE]\n\n");
}

}  // namespace sivo::e2e
