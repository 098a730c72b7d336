// A scripted stand-in for the operator's model lane on the OpenAI wire, on a real loopback socket.
// Each chat completion is answered with the assistant message of its turn index (the number of
// assistant messages the request already carries), as a whole answer or as a server-sent stream
// when the request asks for one; past the script it answers "done" without tool calls. It also
// answers the lane's health, model list and properties (any other path is 404), and records every
// completion request.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"

namespace sivo::operator_::testing {

class ScriptedOperatorLane {
 public:
  ScriptedOperatorLane(std::string model, std::vector<nlohmann::json> turns)
      : model_(std::move(model)),
        turns_(std::move(turns)),
        server_([this](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
          answer(req, conn);
        }) {}

  uint16_t port() const { return server_.port(); }

  // The completion request bodies received, in order.
  std::vector<nlohmann::json> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }

  // One native tool call as the OpenAI wire writes it (arguments as a JSON text).
  static nlohmann::json tool_call(const std::string& id, const std::string& name,
                                  const nlohmann::json& args) {
    return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  }
  // Requests whose system message holds `marker` are answered, in order, with these texts (the
  // last one again when they run out) instead of by turn index: the prompts of the repairs and
  // the step-by-step build, which carry no earlier turns.
  void answer_prompts_containing(std::string marker, std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    prompt_answers_.push_back({std::move(marker), std::move(replies), 0});
  }
  // The completion requests whose system message held `marker`.
  std::vector<nlohmann::json> completions_containing(const std::string& marker) const {
    std::vector<nlohmann::json> out;
    for (const auto& body : completions())
      if (system_text(body).find(marker) != std::string::npos) out.push_back(body);
    return out;
  }
  // An assistant turn that makes the given calls.
  static nlohmann::json turn(std::vector<nlohmann::json> calls, std::string content = "") {
    nlohmann::json message = {{"role", "assistant"}, {"content", std::move(content)}};
    if (!calls.empty()) message["tool_calls"] = std::move(calls);
    return message;
  }

 private:
  void answer(const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
    using nlohmann::json;
    if (req.target == "/props") {
      conn.send_response(200, "application/json", R"({"n_ctx":8192})");
      return;
    }
    if (req.target == "/v1/models" || req.target == "/health") {
      conn.send_response(200, "application/json", json{{"data", json::array({{{"id", model_}}})}}.dump());
      return;
    }
    if (req.method != "POST" || req.target != "/v1/chat/completions") {
      conn.send_response(404, "application/json", R"({"error":"not found"})");
      return;
    }
    const json body = json::parse(req.body, nullptr, false);
    size_t index = 0;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
      for (const auto& m : body["messages"])
        if (m.is_object() && m.value("role", "") == "assistant") ++index;
    }
    std::optional<json> prompted;
    {
      std::lock_guard lock(mutex_);
      completions_.push_back(body);
      const std::string system = system_text(body);
      for (auto& rule : prompt_answers_) {
        if (rule.replies.empty() || system.find(rule.marker) == std::string::npos) continue;
        const size_t at = std::min(rule.next++, rule.replies.size() - 1);
        prompted = turn({}, rule.replies[at]);
        break;
      }
    }
    const json message = prompted ? *prompted : index < turns_.size() ? turns_[index] : turn({}, "done");
    const bool calls = message.contains("tool_calls");
    if (body.is_object() && body.value("stream", false)) {
      json delta = {{"role", "assistant"}, {"content", message.value("content", "")}};
      if (calls) {
        json pieces = json::array();
        for (size_t i = 0; i < message["tool_calls"].size(); ++i) {
          json piece = message["tool_calls"][i];
          piece["index"] = i;
          pieces.push_back(std::move(piece));
        }
        delta["tool_calls"] = std::move(pieces);
      }
      std::string events =
          "data: " + json{{"choices", json::array({{{"index", 0}, {"delta", delta}}})}}.dump() + "\n\n";
      events += "data: " +
                json{{"choices", json::array({{{"index", 0},
                                               {"delta", json::object()},
                                               {"finish_reason", calls ? "tool_calls" : "stop"}}})}}
                    .dump() +
                "\n\ndata: [DONE]\n\n";
      conn.send_response(200, "text/event-stream", events);
      return;
    }
    const json whole = {
        {"model", model_},
        {"choices",
         json::array(
             {{{"index", 0}, {"message", message}, {"finish_reason", calls ? "tool_calls" : "stop"}}})}};
    conn.send_response(200, "application/json", whole.dump());
  }

  static std::string system_text(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
    for (const auto& m : body["messages"])
      if (m.is_object() && m.value("role", "") == "system" && m.contains("content") &&
          m["content"].is_string())
        return m["content"].get<std::string>();
    return {};
  }
  struct PromptAnswers {
    std::string marker;
    std::vector<std::string> replies;
    size_t next = 0;
  };

  std::string model_;
  std::vector<nlohmann::json> turns_;
  std::vector<PromptAnswers> prompt_answers_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> completions_;
  sivo::testing::StubHttpServer server_;  // last: it stops (and joins its handlers) first
};

}  // namespace sivo::operator_::testing
