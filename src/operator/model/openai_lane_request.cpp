// Operator request to an OpenAI-compatible lane.
#include "operator/model/openai_lane_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "context/cascade_compress.h"
#include "context/context_ledger.h"
#include "context/local_window.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/json_member.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/chat_template_tools.h"
#include "lanes/engine_client.h"
#include "operator/model/lane_stream_reply.h"
#include "operator/model/operator_call_checks.h"
#include "operator/model/operator_lane_recovery.h"
#include "operator/model/operator_model_select.h"
#include "providers/call_switches.h"
#include "providers/provider_wire.h"
#include "providers/reply_readers.h"
#include "providers/thinking.h"
#include "tools/native_tool.h"
#include "tools/reply_tool_form.h"
#include "tools/stream_tool_calls.h"

namespace sivo::operator_ {

using nlohmann::json;
using tools::add_json_schema_tool_instruction;
using tools::is_core_operator_tool;
using tools::json_schema_reply_to_message;
using tools::normalize_reply_message;
using tools::tool_argument_schemas;

namespace {

constexpr uint32_t kOverflowReserve = 768;
constexpr uint32_t kOverflowMinWindow = 512;

bool is_true(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

bool tool_choice_none(const json& body) {
  auto it = body.find("tool_choice");
  if (it == body.end()) return false;
  if (it->is_string()) return *it == "none";
  return it->is_object() && it->value("type", json()) == "none";
}

bool has_tools(const json& body) {
  auto it = body.find("tools");
  return it != body.end() && it->is_array() && !it->empty();
}

// The reply message of a chat-completions answer text; none when it does not read.
std::optional<json> answer_message(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  const json::json_pointer p("/choices/0/message");
  if (!parsed->contains(p)) return std::nullopt;
  return parsed->at(p);
}

std::optional<uint32_t> digits_after(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + marker.size();
  while (i < text.size() && text[i] == ' ') ++i;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 10; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (digits == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

uint32_t sub0(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// One exchange with the lane: the status and the body (a streamed answer already assembled), or
// the transport error and whether it happened while the body was being read.
struct LaneAnswer {
  int status = 0;
  std::string body;
};
struct LaneFailure {
  HttpError error;
  bool reading_body = false;
};

class LaneExchange {
 public:
  LaneExchange(OperatorLaneServices& s, uint16_t port) : s_(s), port_(port) {}

  // Streaming when the body asks for it and the lane answers with an event stream. On the main
  // lane the request holds its turn on the engine until the whole answer is read.
  std::expected<LaneAnswer, LaneFailure> send(const json& body,
                                              std::optional<Result<std::string>>* stream_result) {
    HttpRequest request = lanes::engine_chat_request(
        lanes::EngineDialect::openai, s_.url(port_, ""), s_.api_keys, port_,
        dump_json(without_private_keys(body)), providers::llm_request_timeout(s_.env));
    request.cancel = s_.cancel_token();
    const std::shared_ptr<CancelToken> cancel = request.cancel;
    const std::optional<lanes::EngineTurn> turn = lanes::acquire_turn_for_body(
        s_.gated, port_, request.body, [&cancel] { return cancel && cancel->is_cancelled(); });
    if (!turn)
      return std::unexpected(LaneFailure{
          HttpError{.kind = HttpErrorKind::cancelled, .message = "cancelled while the engine was busy"},
          false});
    auto stream = s_.http.open(std::move(request));
    auto head = stream->wait_head();
    if (!head) return std::unexpected(LaneFailure{head.error(), false});
    LaneAnswer answer;
    answer.status = head->status;
    const std::string type(text::trim(head->header("Content-Type").value_or("")));
    if (stream_result && is_true(body, "stream") && head->status >= 200 && head->status <= 299 &&
        type.find("text/event-stream") != std::string::npos) {
      const std::optional<uint64_t> allowance = [&]() -> std::optional<uint64_t> {
        auto it = body.find("_stream_output_char_budget");
        if (it != body.end() && it->is_number_unsigned()) return it->get<uint64_t>();
        if (it != body.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
          return it->get<uint64_t>();
        return std::nullopt;
      }();
      const providers::ModelCallPriorityRegistry* priority = s_.priority;
      *stream_result = read_lane_stream_reply(
          *stream, allowance, [priority] { return priority && priority->chat_priority_requested(); });
      return answer;
    }
    for (;;) {
      auto event = stream->next();
      if (auto* chunk = std::get_if<HttpStream::Chunk>(&event)) {
        answer.body += chunk->bytes;
      } else if (auto* error = std::get_if<HttpError>(&event)) {
        return std::unexpected(LaneFailure{*error, true});
      } else {
        break;
      }
    }
    answer.body = text::lossy_utf8(answer.body);
    return answer;
  }

  // A whole answer of a plain body (no streaming).
  std::expected<LaneAnswer, LaneFailure> send_plain(const json& body) { return send(body, nullptr); }

 private:
  OperatorLaneServices& s_;
  uint16_t port_;
};

json without_stream_keys(json body) {
  body.erase("stream");
  body.erase("stream_options");
  return body;
}

// A 2xx answer whose normalised message has content: {"message": it}.
std::optional<json> content_reply(const std::expected<LaneAnswer, LaneFailure>& answer) {
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  std::optional<json> normalised = normalize_optional_reply(answer_message(answer->body));
  if (!normalised || message_content_empty(*normalised)) return std::nullopt;
  return json{{"message", std::move(*normalised)}};
}

size_t json_length(const json& v) { return dump_json(v).size(); }

// The overflow re-fit of a copy of the body sent: only the core tools, the messages fitted to what
// the lane's window leaves after scaling the estimate by how far it undercounted.
json refit_after_overflow(std::string_view model, json body, uint32_t n_ctx, std::optional<uint32_t> real,
                          context::CascadeState* cascade) {
  size_t system_chars = 0, other_chars = 0;
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (context::message_role(m) == "system") {
        if (m.contains("content") && m["content"].is_string())
          system_chars += m["content"].get_ref<const std::string&>().size();
      } else {
        other_chars += json_length(m);
      }
    }
  }
  const bool tools_present = body.contains("tools");
  const size_t tools_chars = tools_present ? json_length(body["tools"]) : 0;
  const size_t tool_count = tools_present && body["tools"].is_array() ? body["tools"].size() : 0;
  log::out(fmt::format(
      "[OperatorContextOverflowRetry] overflow n_ctx={} real_prompt_tokens={} breakdown: system={}c "
      "other_msgs={}c tools={}c ({} tools)",
      n_ctx, real ? fmt::format("Some({})", *real) : "None", system_chars, other_chars, tools_chars,
      tool_count));

  size_t kept = 0, dropped = 0;
  if (tools_present && body["tools"].is_array()) {
    json core = json::array();
    for (const auto& tool : body["tools"]) {
      if (is_core_operator_tool(tool)) {
        core.push_back(tool);
      } else {
        ++dropped;
      }
    }
    kept = core.size();
    body["tools"] = std::move(core);
  }
  const uint32_t tool_tokens = estimate_tool_field_tokens(model, body);
  const json messages = body.contains("messages") ? body["messages"] : json::array();
  const uint32_t est = context::estimate_text_tokens(model, dump_json(messages));
  double factor = 2.0;
  if (real && est > 0) factor = std::max(1.0, static_cast<double>(*real) / static_cast<double>(est));
  const auto kept_tool_tokens = static_cast<uint32_t>(std::min(4294967295.0, tool_tokens * factor));
  const uint32_t usable_real = std::max(sub0(sub0(n_ctx, kOverflowReserve), kept_tool_tokens), n_ctx / 4);
  const auto target = static_cast<uint32_t>(usable_real / factor);

  if (messages.is_array()) {
    context::ContextPlan plan = context::context_plan_for_window(std::max(target, kOverflowMinWindow));
    plan.reply_reserve_tokens = 0;
    plan.safety_margin = 0.05f;
    context::MessageList list = messages.get<context::MessageList>();
    plan.used_tokens = context::estimate_prompt_tokens(model, list);
    if (context::plan_needs_compaction(plan).first) {
      context::ContextBudget budget = to_context_budget(plan);
      const size_t count_before = list.size();
      // By meaning first, with each message's kind and scores: older replies and tool results are
      // digested before whole turns are lost.
      if (context::compact_conversation_semantically(model, list, budget, nullptr, context::message_sections)) {
        log::out(fmt::format("[OperatorContextOverflowRetry] compacted by meaning: len={}->{} est={}->{}",
                             count_before, list.size(), plan.used_tokens, budget.prompt_tokens));
      } else {
        context::CascadeState unkept;
        context::compress_conversation(model, list, budget, cascade ? *cascade : unkept);
      }
    }
    force_fit_messages(model, list, plan);
    body["messages"] = std::move(list);
  }
  body["options"] =
      body.contains("options") && body["options"].is_object() ? body["options"] : json::object();
  body["options"]["num_ctx"] = n_ctx;
  log::out(fmt::format(
      "[OperatorContextOverflowRetry] undercount≈{:.2f}x est_before={} → est_target={} (usable_real={}, "
      "kept_tool_tokens≈{}); pruned tools {} dropped/{} kept; retrying once",
      factor, est, target, usable_real, kept_tool_tokens, dropped, kept));
  log::out(fmt::format(
      "[OperatorContextOverflowRetry] re-fit to ~55% of n_ctx={} + pruned tools ({} dropped, {} kept) after "
      "exceed_context_size 400; retrying once",
      n_ctx, dropped, kept));
  return body;
}

}  // namespace

json build_lane_native_body(const json& prepared) {
  json body = prepared.is_object() ? prepared : json::object();
  body["cache_prompt"] = true;
  body["id_slot"] = body.value("_telemetry_phase", json()) == "kernel_turn" ? 1 : 0;

  if (body.contains("messages") && body["messages"].is_array()) {
    body["messages"] = providers::openai_wire_messages(body["messages"]);
    const size_t demoted = normalize_lane_messages(body["messages"]);
    if (demoted > 0) {
      log::out(fmt::format(
          "[model_call] /v1 normalizer: demoted {} non-first system message(s) to user (would have 500'd the "
          "Qwen template)",
          demoted));
    }
  }

  for (const char* key : {"options", "think", "n_predict", "_model_fallback_attempt", "context_mode",
                          "context_window_override"}) {
    body.erase(key);
  }

  if (has_tools(body)) body["tools"] = providers::openai_wire_tools(body["tools"]);
  if (auto it = body.find("tool_choice"); it != body.end()) *it = providers::openai_wire_tool_choice(*it);

  const bool none = tool_choice_none(body);
  if (!has_tools(body) || none) {
    bool removed = body.erase("tools") > 0;
    if (none) {
      removed = body.erase("tool_choice") > 0 || removed;
      removed = body.erase("parallel_tool_calls") > 0 || removed;
    }
    if (removed) {
      log::out(
          "[OperatorLlamaToolSchema] stripped disabled/empty tool fields for non-jinja-compatible request");
    }
  }
  return body;
}

bool native_body_requires_tool_call(const json& native) {
  if (!has_tools(native)) return false;
  const auto choice = providers::read_wire_tool_choice(native.value("tool_choice", json())).kind;
  return choice == providers::WireToolChoice::Kind::required || choice == providers::WireToolChoice::Kind::named;
}

bool open_required_tool_call(json& native) {
  if (!native_body_requires_tool_call(native)) return false;
  json& messages = native["messages"];
  if (!messages.is_array() || (!messages.empty() && context::message_role(messages.back()) == "assistant"))
    return false;
  messages.push_back({{"role", "assistant"}, {"content", std::string(lanes::kChatmlToolCallOpen)}});
  // One call, and the reply ends where it closes: the grammar allows call after call, which a small
  // model writes to the end of its allowance.
  native["parallel_tool_calls"] = false;
  json stops = json::array();
  if (const auto it = native.find("stop"); it != native.end() && it->is_array()) stops = *it;
  else if (it != native.end() && it->is_string()) stops.push_back(*it);
  const json close = std::string(lanes::kChatmlToolCallClose);
  if (std::find(stops.begin(), stops.end(), close) == stops.end()) stops.push_back(close);
  native["stop"] = std::move(stops);
  return true;
}

std::optional<json> build_lane_json_schema_body(const json& native) {
  if (tool_choice_none(native) || !has_tools(native)) return std::nullopt;
  std::optional<std::string> forced;
  if (auto it = native.find("tool_choice"); it != native.end() && it->is_object()) {
    std::string name;
    const json::json_pointer fn("/function/name");
    if (it->contains(fn) && it->at(fn).is_string()) {
      name = it->at(fn).get<std::string>();
    } else {
      name = text_member_or(*it, "name");
    }
    if (auto t = text::trim(name); !t.empty()) forced = std::string(t);
  }
  auto schemas = tool_argument_schemas(native["tools"], forced);
  std::stable_sort(schemas.begin(), schemas.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  json entries = json::array();
  std::set<std::string> seen;
  for (auto& [name, schema] : schemas) {
    if (text::trim(name).empty() || !seen.insert(name).second) continue;
    entries.push_back(
        {{"type", "object"},
         {"properties", {{"name", {{"type", "string"}, {"enum", json::array({name})}}}, {"args", schema}}},
         {"required", json::array({"name", "args"})},
         {"additionalProperties", false}});
  }
  if (entries.empty()) return std::nullopt;
  json body = native;
  body.erase("tools");
  body.erase("tool_choice");
  body.erase("parallel_tool_calls");
  body["json_schema"] = entries.size() == 1 ? entries[0] : json{{"oneOf", entries}};
  add_json_schema_tool_instruction(body);
  return body;
}

std::optional<json> build_lane_held_call_body(const json& native) {
  if (!native_body_requires_tool_call(native)) return std::nullopt;
  std::optional<json> schema_body = build_lane_json_schema_body(native);
  if (!schema_body) return std::nullopt;
  json body = native;
  body["json_schema"] = std::move((*schema_body)["json_schema"]);
  body["messages"] = std::move((*schema_body)["messages"]);
  body["parallel_tool_calls"] = false;
  return body;
}

bool json_schema_tools_first(const Env& env) { return env::on(env, "SIVO_LLAMA_JSON_SCHEMA_TOOLS"); }

std::pair<uint32_t, std::optional<uint32_t>> parse_context_overflow(std::string_view body) {
  std::optional<uint32_t> n_ctx = digits_after(body, "context size (");
  if (!n_ctx) n_ctx = digits_after(body, "\"n_ctx\":");
  std::optional<uint32_t> real = digits_after(body, "request (");
  if (!real) real = digits_after(body, "\"n_prompt_tokens\":");
  return {n_ctx.value_or(8192), real};
}

bool is_jinja_tools_refusal(std::string_view lower) {
  if (lower.find("tools param requires --jinja") != std::string_view::npos ||
      lower.find("tool_choice param requires --jinja") != std::string_view::npos) {
    return true;
  }
  return lower.find("requires --jinja") != std::string_view::npos &&
         (lower.find("tools") != std::string_view::npos ||
          lower.find("tool_choice") != std::string_view::npos);
}

std::optional<json> request_openai_lane(OperatorLaneServices& s, OperatorCallRoute& route,
                                        const json& prepared, uint16_t port) {
  const std::string model = prepared.value("model", route.local_model);
  json native = build_lane_native_body(prepared);
  const std::optional<json> schema_body = build_lane_json_schema_body(native);
  const bool schema_first = schema_body && json_schema_tools_first(s.env);
  // A time-bound model's required call is held to the tools' argument schemas by the engine's
  // grammar: unheld, a three-billion model answered the page's write turn with 12 KB of text and no
  // call.
  const std::optional<json> held =
      schema_first || !model_is_time_bound_by_name(model) ? std::nullopt : build_lane_held_call_body(native);
  if (held)
    log::out(
        fmt::format("[OperatorLlamaToolSchema] :{} a time-bound model's required call, held to the tools' "
                    "argument schemas by a json_schema",
                    port));
  if (!schema_first && !held && native_body_requires_tool_call(native) &&
      lanes::lane_runs_chatml_tools_template(s.http, s.api_keys, port) && open_required_tool_call(native)) {
    log::out(fmt::format("[OperatorLlamaToolCall] :{} tool_choice={} on the lane's ChatML tool template: the reply "
                         "continues an opened call",
                         port, dump_json(native["tool_choice"])));
  }
  if (schema_first) {
    log::out(
        fmt::format("[OperatorLlamaToolSchema] sending json_schema tool-call request first on :{}", port));
  }
  json chosen = schema_first ? *schema_body : held ? *held : native;
  const bool streaming = is_true(prepared, "_telemetry_quiet_stream");
  json sent = chosen;
  if (streaming) {
    sent["stream"] = true;
    sent["stream_options"] = {{"include_usage", true}};
  }

  LaneExchange exchange(s, port);
  bool recovery_used = false;
  std::optional<Result<std::string>> streamed;
  std::expected<LaneAnswer, LaneFailure> answer = std::unexpected(LaneFailure{});
  for (;;) {
    streamed.reset();
    answer = exchange.send(sent, &streamed);
    if (answer) break;
    const HttpError& error = answer.error().error;
    const std::string phase(transport_failure_phase(error));
    if (!recovery_used && is_lane_interruption(error)) {
      LaneRecoveryServices recovery{
          s.http, s.clock, s.env, s.lane_windows, [&s](uint16_t p) { return s.url(p, ""); }, s.api_keys};
      if (auto failed = wait_for_operator_lane_recovery(recovery, model, phase, error.message, port)) {
        route.last_error = *failed;
        return std::nullopt;
      }
      recovery_used = true;
      continue;
    }
    route.last_error =
        answer.error().reading_body
            ? fmt::format(
                  "OpenAI-compatible endpoint on port {} failed while reading response body during {}: {}",
                  port, phase, error.message)
            : fmt::format("OpenAI-compatible endpoint on port {} failed during {}: {}", port, phase,
                          error.message);
    return std::nullopt;
  }

  std::string body_text;
  if (streamed) {
    if (!*streamed) {
      route.last_error = streamed->error().message;
      return std::nullopt;
    }
    body_text = **streamed;
  } else {
    body_text = answer->body;
  }
  const int status = answer->status;

  if (status >= 200 && status <= 299) {
    auto parsed = parse_json(body_text);
    if (!parsed) return std::nullopt;
    const json::json_pointer mp("/choices/0/message");
    if (!parsed->contains(mp)) return std::nullopt;
    const json& raw = parsed->at(mp);
    if (providers::operator_debug_enabled(s.env)) {
      log::out(fmt::format("[OperatorDebug] /v1 non-stream msg tool_calls={} content={}",
                           raw.contains("tool_calls") ? dump_json(raw["tool_calls"]) : "null",
                           text::quoted_escaped(raw.is_object() && raw.value("content", json("")).is_string()
                                                    ? raw["content"].get<std::string>()
                                                    : std::string())));
    }
    json message =
        schema_first || held ? json_schema_reply_to_message(raw) : normalize_reply_message(raw);
    if (message_content_empty(message)) {
      std::string reasoning;
      for (const char* key : {"reasoning_content", "thinking", "reasoning"}) {
        if (message.contains(key) && message[key].is_string() &&
            !text::trim(message[key].get<std::string>()).empty()) {
          reasoning = message[key].get<std::string>();
          break;
        }
      }
      if (!reasoning.empty()) {
        log::out(
            "[OperatorLlamaReasoningGuard] /v1 returned reasoning_content with empty content; retrying once "
            "with "
            "enable_thinking=false");
        json retry = without_stream_keys(sent);
        providers::set_enable_thinking(retry, false);
        if (auto reply = content_reply(exchange.send_plain(retry))) return reply;
        route.last_error = fmt::format(
            "OpenAI /v1 on :{} returned reasoning_content but no assistant content; retry without thinking "
            "produced no content",
            port);
        log::out(fmt::format("[OperatorLlamaReasoningGuard] {}", route.last_error));
        return std::nullopt;
      }
    }
    json reply{{"message", std::move(message)}};
    if (parsed->contains("usage") && (*parsed)["usage"].is_object()) reply["usage"] = (*parsed)["usage"];
    if (parsed->contains("runaway_cut")) reply["runaway_cut"] = (*parsed)["runaway_cut"];
    return reply;
  }

  route.last_error = fmt::format("OpenAI /v1 on :{} returned {}: {}", port, status,
                                 providers::response_body_excerpt(body_text));
  const std::string lower = text::ascii_lower(body_text);
  if (lower.find("exceed_context_size") != std::string::npos ||
      lower.find("exceeds the available context") != std::string::npos) {
    const auto [n_ctx, real] = parse_context_overflow(body_text);
    json refit = refit_after_overflow(model, without_stream_keys(sent), n_ctx, real, s.prepare.cascade);
    if (auto reply = content_reply(exchange.send_plain(refit))) return reply;
  }
  if (!schema_first && schema_body && is_jinja_tools_refusal(lower)) {
    log::out(
        fmt::format("[OperatorLlamaToolSchema] :{} rejected native tools without --jinja; retrying once with "
                    "request-level "
                    "json_schema tool-call grammar",
                    port));
    // Asked whole: the answer below is read as one JSON body, so a streamed request's stream keys
    // stay off this retry.
    auto second = exchange.send_plain(without_stream_keys(*schema_body));
    if (!second) {
      route.last_error = fmt::format(
          "OpenAI /v1 on :{} native tools rejected ({}); json_schema fallback transport error: {}", port,
          status, second.error().error.message);
    } else if (second->status < 200 || second->status > 299) {
      route.last_error =
          fmt::format("OpenAI /v1 on :{} native tools rejected ({}); json_schema fallback returned {}: {}",
                      port, status, second->status, providers::response_body_excerpt(second->body));
    } else if (auto message = answer_message(second->body)) {
      json converted = json_schema_reply_to_message(*message);
      if (!message_content_empty(converted)) return json{{"message", std::move(converted)}};
    }
  }
  log::err(fmt::format("[OperatorLlamaError] {}", route.last_error));
  return std::nullopt;
}

}  // namespace sivo::operator_
