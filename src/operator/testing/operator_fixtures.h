// Test helpers for the operator folder: the names of the shared test kit (sivo::testing), whose
// scripted loopback server the lane and provider stand-ins are made of, and the reply pieces an
// OpenAI-compatible lane sends (one server-sent event, a streamed content delta, a whole completion,
// an assistant message, a reply that calls a tool).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/testing/stub_http_server.h"

namespace sivo::operator_::testing {

using nlohmann::json;
using namespace sivo::testing;

// One server-sent event carrying `event`.
inline std::string sse(const json& event) { return "data: " + event.dump() + "\n\n"; }

// A streamed chat delta that adds `piece` to the reply's content.
inline std::string content_event(std::string_view piece) {
  return sse({{"choices", json::array({{{"delta", {{"content", piece}}}}})}});
}

// An assistant message with the given content.
inline json assistant_message(std::string content) {
  return json{{"role", "assistant"}, {"content", std::move(content)}};
}

// A model reply that calls one tool: the call's id, the tool's name and its arguments.
inline json tool_call_reply(const std::string& id, const std::string& name, const json& args) {
  return json{
      {"message",
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls", json::array({{{"id", id},
                                     {"type", "function"},
                                     {"function", {{"name", name}, {"arguments", args.dump()}}}}})}}}};
}

// A whole chat completion answering `message`, with `extra` merged over the top level.
inline std::string completion(const json& message, const json& extra = json::object()) {
  json body{{"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
  body.update(extra);
  return body.dump();
}

}  // namespace sivo::operator_::testing
