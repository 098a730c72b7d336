// A scripted stand-in for the operator's model lane on the OpenAI wire, on a real loopback socket.
// Each kernel turn (a completion that offers tools) is answered with the assistant message of its
// turn index (the number of assistant messages the request already carries), as a whole answer or
// as a server-sent stream when the request asks for one; past the script it answers "done" without
// tool calls. A request whose system messages hold a phase's marker is a turn of that phase's own
// script. The node's other requests are answered as a real lane answers them and are not kernel
// turns: a one-token request (the run's liveness probe) gets "ok"; a request held to a JSON schema
// ("response_format") gets the set decision answer, else an object that follows the schema (the
// decisions, the run's pre-read among them), filled from the given decision values where a
// property is named there; the run's starter breakdown, unless a phase or prompt answer scripts
// it, gets "{}"; any other (the node's prompt warm-ups) gets one short word. A completion
// that is not an object with a "messages" array is refused with 400, and one whose tools, tool
// choice or turns are not in the wire's shape as the real lane refuses it (`refusals` lists them).
// It also answers the lane's health, model list and properties (any other path is 404), and
// records every request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "operator/testing/scripted_model_turns.h"
#include "providers/testing/wire_refusals.h"

namespace sivo::operator_::testing {

class ScriptedOperatorLane {
 public:
  // What the system prompt of the run's starter breakdown holds.
  static constexpr const char* kStarterMarker = "about to start a task";

  ScriptedOperatorLane(std::string model, std::vector<nlohmann::json> turns,
                       nlohmann::json decisions = nlohmann::json::object())
      : model_(std::move(model)),
        turns_(std::move(turns)),
        decisions_(std::move(decisions)),
        server_([this](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
          answer(req, conn);
        }) {}

  ~ScriptedOperatorLane() { release_turn(); }

  uint16_t port() const { return server_.port(); }

  // Serves as an engine started without tool support in its chat template: a request carrying tools
  // is refused as such an engine refuses it (recorded among the refusals), and a request held to
  // the tool-call JSON schema under the JSON-mode instruction is a kernel turn, answered with its
  // turn's first call written as the schema asks, {"name": ..., "args": {...}}, in the content.
  void serve_without_native_tools() {
    std::lock_guard lock(mutex_);
    without_native_tools_ = true;
  }

  // The context size the lane reports (8192 unless set), which the node fits its requests to.
  void set_context_size(uint32_t n_ctx) { n_ctx_.store(n_ctx); }

  // Holds the kernel turn of the index until `release_turn` (or a minute) before answering it, so
  // a test can look at the run while it waits on its model; `wait_turn_held` says it got there.
  void hold_turn(size_t index) {
    std::lock_guard lock(mutex_);
    hold_at_ = index;
  }
  bool wait_turn_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return holding_; });
  }
  void release_turn() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Streams the kernel turn of the index (with `phase`, the turn of that phase's script) as a slow
  // model writes it: a word of text every `every`, `words` of them, before the turn's own message
  // and the stream's end. A reader that closes the connection first ends the stream there
  // (`wait_stream_cut` says it did). A request of that turn that asks for a whole answer is held
  // as long, silent, as an engine holds it, then answered; a reader gone by then ends it the same
  // way (the words it waited through count as sent).
  void stream_turn_slowly(size_t index, std::chrono::milliseconds every, size_t words,
                          std::string phase = "") {
    std::lock_guard lock(mutex_);
    slow_ = SlowTurn{index, every, words, std::move(phase)};
  }
  // Whether the slow turn's stream has begun, within the limit.
  bool wait_stream_started(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return slow_streams_ > 0; });
  }
  // Whether its reader closed the connection before the stream's end, within the limit.
  bool wait_stream_cut(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return slow_cuts_ > 0; });
  }
  // The words the slow turn's streams had sent when each ended (cut or whole), in order.
  std::vector<size_t> slow_words_sent() const {
    std::lock_guard lock(mutex_);
    return slow_words_sent_;
  }

  // Kernel turns from the index on are refused with the HTTP status, as a lane that fails mid-run
  // refuses them.
  void refuse_turns_from(size_t index, int status) {
    std::lock_guard lock(mutex_);
    refuse_from_ = std::pair<size_t, int>{index, status};
  }
  // The turns of requests whose system messages contain `marker` (the first added marker found wins).
  void add_phase(std::string marker, std::vector<nlohmann::json> turns) {
    std::lock_guard lock(mutex_);
    phases_.emplace_back(std::move(marker), std::move(turns));
  }
  // The turns of requests whose first user message contains `marker`, before any system phase (two
  // passes with one system prompt told apart by their task).
  void add_task_phase(std::string marker, std::vector<nlohmann::json> turns) {
    std::lock_guard lock(mutex_);
    task_phases_.emplace_back(std::move(marker), std::move(turns));
  }
  // Requests whose system messages contain `marker` wait until `release()` (or a minute).
  void hold(std::string marker) {
    std::lock_guard lock(mutex_);
    held_marker_ = std::move(marker);
  }
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_ > 0; });
  }
  void release() { release_turn(); }
  // The first answered request whose messages contain `text` (a prompt of one pass among several
  // of one phase) waits until `release()` (or a minute); `wait_held` says it got there.
  void hold_request_containing(std::string text) {
    std::lock_guard lock(mutex_);
    held_text_ = std::move(text);
  }
  // The value the schema-held answers give one property from now on (a later request's read).
  void set_decision_value(const std::string& property, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    decisions_[property] = std::move(value);
  }
  // The content of every answer held to a JSON schema, in place of one made from the schema.
  void set_decision_answer(std::string content) {
    std::lock_guard lock(mutex_);
    decision_answer_ = std::move(content);
  }

  // The kernel turns' request bodies received, in order.
  std::vector<nlohmann::json> completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  // What the lane refused of the requests it was sent, in order.
  std::vector<std::string> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }
  // The other completion requests (decisions, probes, warm-ups), in order.
  std::vector<nlohmann::json> side_requests() const {
    std::lock_guard lock(mutex_);
    return side_requests_;
  }

  // What a lane held to `schema` writes: every property of an object schema, the value named in
  // `given` when there is one, else the first enum value, false, 0, "" or an empty array or object
  // (for a list of types, of the first one).
  static nlohmann::json schema_answer(const nlohmann::json& schema, const nlohmann::json& given) {
    using nlohmann::json;
    if (!schema.is_object()) return json();
    if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty())
      return schema["enum"][0];
    const json named = schema.contains("type") ? schema["type"] : json();
    const json first = named.is_array() && !named.empty() ? named[0] : named;
    const std::string type = first.is_string() ? first.get<std::string>() : std::string();
    if (type == "object") {
      json out = json::object();
      if (schema.contains("properties") && schema["properties"].is_object())
        for (const auto& [name, property] : schema["properties"].items())
          out[name] =
              given.is_object() && given.contains(name) ? given[name] : schema_answer(property, json());
      return out;
    }
    if (type == "boolean") return false;
    if (type == "integer" || type == "number") return 0;
    if (type == "array") return json::array();
    if (type == "string") return "";
    return json();
  }

  // One native tool call as the OpenAI wire writes it (arguments as a JSON text).
  static nlohmann::json tool_call(const std::string& id, const std::string& name,
                                  const nlohmann::json& args) {
    return testing::tool_call(id, name, args);
  }
  // Requests whose system message holds `marker` are answered, in order, with these texts (the
  // last one again when they run out) instead of by turn index: the prompts of the repairs and
  // the step-by-step build, which carry no earlier turns.
  void answer_prompts_containing(std::string marker, std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    prompt_answers_.push_back({std::move(marker), std::move(replies), 0});
  }
  // The same with whole turns (calls and text), in order: for a loop whose transcript the node may
  // compact before the model sees it, so the turn cannot be told by the assistant turns it carries.
  void answer_turns_containing(std::string marker, std::vector<nlohmann::json> turns) {
    std::lock_guard lock(mutex_);
    prompt_answers_.push_back({std::move(marker), {}, 0, std::move(turns)});
  }
  // The same with turns made from the request itself and its index among them: for a model that
  // answers with what an earlier tool result told it (a path the node chose).
  void answer_turns_containing_with(std::string marker,
                                    std::function<nlohmann::json(const nlohmann::json&, size_t)> make) {
    std::lock_guard lock(mutex_);
    prompt_answers_.push_back({std::move(marker), {}, 0, {}, std::move(make)});
  }
  // Requests whose system message holds `marker` are refused with `status` (an authorisation
  // failure, say) as a real server refuses them, and recorded among the completions.
  void refuse_prompts_containing(std::string marker, int status) {
    std::lock_guard lock(mutex_);
    refused_prompts_.emplace_back(std::move(marker), status);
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
  // The kernel turn a slow model writes, and how slowly.
  struct SlowTurn {
    size_t index;
    std::chrono::milliseconds every;
    size_t words;
    std::string phase;  // the marker of the phase whose turn it is; empty: a kernel turn
  };

  void answer(const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
    using nlohmann::json;
    if (req.target == "/props") {
      conn.send_response(200, "application/json", json{{"n_ctx", n_ctx_.load()}}.dump());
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
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
      conn.send_response(400, "application/json", R"({"error":"messages must be an array"})");
      return;
    }
    // Tools, a tool choice or turns in any other shape than the wire's are refused as the real
    // lane refuses them.
    if (auto refusal = providers::testing::llama_server_refusal(body)) {
      {
        std::lock_guard lock(mutex_);
        refusals_.push_back(refusal->message);
      }
      conn.send_response(
          refusal->status, "application/json",
          nlohmann::json{{"error", {{"code", refusal->status}, {"message", refusal->message}}}}.dump());
      return;
    }
    const bool json_mode =
        body.contains("json_schema") && system_text(body).find("TOOL-CALL JSON MODE") != std::string::npos;
    {
      std::lock_guard lock(mutex_);
      if (without_native_tools_ && body.contains("tools")) {
        refusals_.push_back("tools param requires --jinja flag");
        conn.send_response(
            500, "application/json",
            R"({"error":{"code":500,"message":"tools param requires --jinja flag","type":"server_error"}})");
        return;
      }
    }
    const json* format = body.contains("response_format") ? &body["response_format"] : nullptr;
    const json schema = format && format->is_object() && format->value("type", "") == "json_schema" &&
                                format->contains("json_schema") && (*format)["json_schema"].is_object()
                            ? (*format)["json_schema"].value("schema", json())
                            : json();
    {
      std::lock_guard lock(mutex_);
      const std::string system = system_text(body);
      for (const auto& [marker, status] : refused_prompts_)
        if (system.find(marker) != std::string::npos) {
          completions_.push_back(body);
          conn.send_response(status, "application/json",
                             json{{"error", {{"code", status}, {"message", "refused by the lane"}}}}.dump());
          return;
        }
    }
    // A repair or step prompt of the page build loop (it carries no earlier turns).
    std::optional<json> prompted;
    {
      std::lock_guard lock(mutex_);
      const std::string system = system_text(body);
      for (auto& rule : prompt_answers_) {
        const size_t count = rule.turns.empty() ? rule.replies.size() : rule.turns.size();
        if ((count == 0 && !rule.make) || system.find(rule.marker) == std::string::npos) continue;
        if (rule.make) {
          prompted = rule.make(body, rule.next++);
        } else {
          const size_t at = std::min(rule.next++, count - 1);
          prompted = rule.turns.empty() ? turn({}, rule.replies[at]) : rule.turns[at];
        }
        completions_.push_back(body);
        break;
      }
    }
    if (prompted) {
      std::unique_lock lock(mutex_);
      if (!held_text_.empty() && body["messages"].dump().find(held_text_) != std::string::npos) {
        held_text_.clear();
        ++held_;
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      }
      lock.unlock();
      send_message(conn, body, *prompted);
      return;
    }
    size_t index = 0;
    std::string system;
    std::optional<std::string> first_user;
    for (const auto& m : body["messages"]) {
      if (!m.is_object()) continue;
      if (m.value("role", "") == "assistant") ++index;
      if (m.value("role", "") == "system" && m.contains("content") && m["content"].is_string())
        system += m["content"].get<std::string>();
      if (!first_user && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
        first_user = m["content"].get<std::string>();
    }
    std::optional<std::string> side;
    const std::vector<json>* script = nullptr;
    std::optional<SlowTurn> slow;
    std::string phase;  // the marker whose script answers the request; empty: the kernel's
    {
      std::lock_guard lock(mutex_);
      for (const auto& [marker, turns] : task_phases_)
        if (first_user && first_user->find(marker) != std::string::npos) {
          script = &turns;
          phase = marker;
          break;
        }
      for (const auto& [marker, turns] : phases_)
        if (script == nullptr && system.find(marker) != std::string::npos) {
          script = &turns;
          phase = marker;
          break;
        }
      if (body.value("max_tokens", 0) == 1)
        side = "ok";
      else if (format != nullptr)
        side = decision_answer_ ? *decision_answer_
                                : (schema.is_object() ? schema_answer(schema, decisions_).dump() : "{}");
      else if (script == nullptr && system.find(kStarterMarker) != std::string::npos)
        // The run's starter breakdown, unless a test scripts it: nothing usable, so the run goes on
        // without one and its turns keep their places.
        side = "{}";
      else if (script == nullptr && !json_mode && !(body.contains("tools") && body["tools"].is_array()))
        // Every kernel turn offers its tools; a request without them is the node's own side request.
        side = "ok";
      if (side) side_requests_.push_back(body);
    }
    if (side) {
      send_message(conn, body, {{"role", "assistant"}, {"content", *side}});
      return;
    }
    json message;
    {
      std::unique_lock lock(mutex_);
      // A held phase's request is recorded once released; a held kernel turn while it waits.
      const bool held_phase = !held_marker_.empty() && system.find(held_marker_) != std::string::npos;
      const bool held_turn = !held_phase && script == nullptr && hold_at_ == index;
      if (held_phase) ++held_;
      if (!held_phase) completions_.push_back(body);
      if (held_phase || held_turn) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      }
      if (held_phase) completions_.push_back(body);
      if (script == nullptr && refuse_from_ && index >= refuse_from_->first) {
        const int status = refuse_from_->second;
        lock.unlock();
        conn.send_response(status, "application/json",
                           json{{"error", {{"code", status}, {"message", "refused by the lane"}}}}.dump());
        return;
      }
      if (slow_ && slow_->index == index && slow_->phase == phase) slow = slow_;
      if (script == nullptr) script = &turns_;
      message = index < script->size() ? (*script)[index] : turn({}, "done");
    }
    if (json_mode) message = as_json_mode_answer(message);
    if (slow && body.value("stream", false)) {
      stream_slowly(conn, message, *slow);
      return;
    }
    if (slow) {
      hold_slowly(conn, *slow);
      if (conn.peer_closed()) return;
    }
    send_message(conn, body, message);
  }

  // The slow turn asked for as a whole answer: silent for as long as its stream would take, or
  // until the reader goes.
  void hold_slowly(sivo::testing::StubConnection& conn, const SlowTurn& slow) {
    {
      std::lock_guard lock(mutex_);
      ++slow_streams_;
      changed_.notify_all();
    }
    size_t waited = 0;
    for (; waited < slow.words && !conn.peer_closed(); ++waited) std::this_thread::sleep_for(slow.every);
    std::lock_guard lock(mutex_);
    slow_words_sent_.push_back(waited);
    if (waited < slow.words) ++slow_cuts_;
    changed_.notify_all();
  }

  // The slow turn's stream: its words one by one, then the message's calls and the end; it stops
  // where the reader has gone.
  void stream_slowly(sivo::testing::StubConnection& conn, const nlohmann::json& message,
                     const SlowTurn& slow) {
    using nlohmann::json;
    const auto event = [](const json& delta, const json& finish) {
      json choice = {{"index", 0}, {"delta", delta}};
      if (!finish.is_null()) choice["finish_reason"] = finish;
      return "data: " + json{{"choices", json::array({choice})}}.dump() + "\n\n";
    };
    const auto ended = [this](size_t sent, bool cut) {
      std::lock_guard lock(mutex_);
      slow_words_sent_.push_back(sent);
      if (cut) ++slow_cuts_;
      changed_.notify_all();
    };
    bool open = conn.send_head(200, "text/event-stream");
    {
      std::lock_guard lock(mutex_);
      ++slow_streams_;
      changed_.notify_all();
    }
    size_t sent = 0;
    for (; open && sent < slow.words; ++sent) {
      json delta = {{"content", sent == 0 ? "Let me think. " : "more "}};
      if (sent == 0) delta["role"] = "assistant";
      open = conn.send(event(delta, json()));
      if (open) std::this_thread::sleep_for(slow.every);
    }
    if (!open) {
      ended(sent, true);
      return;
    }
    const bool calls = message.contains("tool_calls");
    json delta = {{"content", message.value("content", "")}};
    if (calls) {
      json pieces = json::array();
      for (size_t i = 0; i < message["tool_calls"].size(); ++i) {
        json piece = message["tool_calls"][i];
        piece["index"] = i;
        pieces.push_back(std::move(piece));
      }
      delta["tool_calls"] = std::move(pieces);
    }
    open = conn.send(event(delta, json()) + event(json::object(), calls ? "tool_calls" : "stop") +
                     "data: [DONE]\n\n");
    ended(sent, !open);
  }

  // One assistant message, whole or as the stream of one delta when the request asks for one.
  void send_message(sivo::testing::StubConnection& conn, const nlohmann::json& body,
                    const nlohmann::json& message) {
    using nlohmann::json;
    const bool calls = message.contains("tool_calls");
    if (body.value("stream", false)) {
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

  // A turn as an engine held to the tool-call schema writes it: its first call as one JSON object in
  // the content, no native calls; a turn without calls keeps its text.
  static nlohmann::json as_json_mode_answer(const nlohmann::json& message) {
    using nlohmann::json;
    if (!message.contains("tool_calls") || !message["tool_calls"].is_array() || message["tool_calls"].empty())
      return message;
    const json& call = message["tool_calls"][0];
    const json function = call.value("function", json::object());
    const json args = json::parse(function.value("arguments", std::string("{}")), nullptr, false);
    return json{{"role", "assistant"},
                {"content", json{{"name", function.value("name", "")},
                                 {"args", args.is_object() ? args : json::object()}}
                                .dump()}};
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
    std::vector<nlohmann::json> turns;  // whole turns in place of texts
    std::function<nlohmann::json(const nlohmann::json&, size_t)> make;  // turns made from the request
  };

  std::string model_;
  std::vector<nlohmann::json> turns_;
  std::vector<PromptAnswers> prompt_answers_;
  std::vector<std::pair<std::string, int>> refused_prompts_;
  std::optional<std::pair<size_t, int>> refuse_from_;
  nlohmann::json decisions_;
  std::atomic<uint32_t> n_ctx_{8192};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<size_t> hold_at_;
  std::optional<SlowTurn> slow_;
  int slow_streams_ = 0;
  int slow_cuts_ = 0;
  std::vector<size_t> slow_words_sent_;
  bool holding_ = false;
  bool released_ = false;
  std::vector<nlohmann::json> completions_;
  std::vector<nlohmann::json> side_requests_;
  std::vector<std::string> refusals_;
  std::vector<std::pair<std::string, std::vector<nlohmann::json>>> phases_;
  std::vector<std::pair<std::string, std::vector<nlohmann::json>>> task_phases_;
  std::optional<std::string> decision_answer_;
  bool without_native_tools_ = false;
  std::string held_marker_;
  std::string held_text_;
  int held_ = 0;
  sivo::testing::StubHttpServer server_;  // last: it stops (and joins its handlers) first
};

}  // namespace sivo::operator_::testing
