// A scripted stand-in for the operator's model lane on the OpenAI wire, on a real loopback socket.
// Each chat completion is answered with the assistant message of its turn index (the number of
// assistant messages the request already carries), as a whole answer or as a server-sent stream
// when the request asks for one; past the script it answers "done" without tool calls. It also
// answers the lane's health, model list and properties (any other path is 404), and records every
// completion request. A one-token request (the run's liveness probe) is answered "ok", a request
// for a JSON-schema answer (the run's pre-read and decision questions) with the decision answer,
// and a request whose system messages hold a phase's marker follows that phase's own script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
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

  // The turns of requests whose system messages contain `marker` (the first added marker found wins).
  void add_phase(std::string marker, std::vector<nlohmann::json> turns) {
    std::lock_guard lock(mutex_);
    phases_.emplace_back(std::move(marker), std::move(turns));
  }
  // Requests whose system messages contain `marker` wait until `release()` (or 60 s).
  void hold(std::string marker) {
    std::lock_guard lock(mutex_);
    held_marker_ = std::move(marker);
  }
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  ~ScriptedOperatorLane() { release(); }
  // The content of every JSON-schema answer.
  void set_decision_answer(std::string content) {
    std::lock_guard lock(mutex_);
    decision_answer_ = std::move(content);
  }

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
    std::string system;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
      for (const auto& m : body["messages"]) {
        if (!m.is_object()) continue;
        if (m.value("role", "") == "assistant") ++index;
        if (m.value("role", "") == "system" && m.contains("content") && m["content"].is_string())
          system += m["content"].get<std::string>();
      }
    }
    json message;
    {
      std::unique_lock lock(mutex_);
      if (!held_marker_.empty() && system.find(held_marker_) != std::string::npos) {
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      }
      completions_.push_back(body);
      const std::vector<json>* script = &turns_;
      for (const auto& [marker, turns] : phases_)
        if (system.find(marker) != std::string::npos) {
          script = &turns;
          break;
        }
      if (body.is_object() && body.value("max_tokens", 0) == 1)
        message = turn({}, "ok");
      else if (body.is_object() && body.contains("response_format"))
        message = turn({}, decision_answer_);
      else
        message = index < script->size() ? (*script)[index] : turn({}, "done");
    }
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

  std::string model_;
  std::vector<nlohmann::json> turns_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> completions_;
  std::vector<std::pair<std::string, std::vector<nlohmann::json>>> phases_;
  std::string decision_answer_ = "{}";
  std::string held_marker_;
  int held_ = 0;
  bool released_ = false;
  std::condition_variable changed_;
  sivo::testing::StubHttpServer server_;  // last: it stops (and joins its handlers) first
};

}  // namespace sivo::operator_::testing
