// Operator request to an Ollama lane.
#include "operator/model/ollama_lane_request.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "operator/model/operator_call_checks.h"
#include "providers/call_switches.h"
#include "providers/msg_sanitize.h"
#include "providers/thinking.h"
#include "tools/native_tool_catalogue.h"
#include "tools/reply_tool_form.h"

namespace sivo::operator_ {

using nlohmann::json;
using tools::normalize_reply_message;
using tools::shape_ollama_native_request;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTextToolInstruction =
    "You have tools. Call them with: <tool_call>{\"name\":\"TOOL\",\"args\":{...}}</tool_call>\n"
    "Available tools: bash(command), write_file(path,content), read_file(path), "
    "edit_file(path,old_string,new_string), list_files(path), search_content(query,path)";

constexpr auto kRetryGap = 350ms;
constexpr auto kAfterUnloadGap = 700ms;
constexpr auto kHousekeepingTimeout = 4s;
constexpr uint32_t kTextModePredict = 512;

bool retryable_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string optional_bool(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return "None";
  return it->get<bool>() ? "Some(true)" : "Some(false)";
}

// The model name after its last "/".
std::string_view last_segment(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The reply's message content after think blocks are removed, trimmed.
std::string cleaned_content(const json& reply) {
  return std::string(text::trim(
      providers::remove_think_blocks(lanes::engine_reply_content(lanes::EngineDialect::ollama, reply))));
}

class OllamaExchange {
 public:
  OllamaExchange(OperatorLaneServices& s, uint16_t port) : s_(s), port_(port) {}

  std::expected<HttpResponse, HttpError> post(std::string_view path, const json& body,
                                              std::optional<Clock::Duration> timeout = std::nullopt) {
    HttpRequest request;
    request.method = "POST";
    request.url = s_.url(port_, path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_json(body);
    request.cancel = s_.cancel_token();
    request.total_timeout = timeout ? *timeout : Clock::Duration(providers::llm_request_timeout(s_.env));
    if (timeout) request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
    return s_.http.fetch(std::move(request));
  }

  // Unloads every model the server holds other than `model`; the number it confirmed.
  size_t unload_others(const std::string& model) {
    HttpRequest request;
    request.url = s_.url(port_, "/api/ps");
    request.cancel = s_.cancel_token();
    request.total_timeout = kHousekeepingTimeout;
    request.connect_timeout = kHousekeepingTimeout;
    auto answer = s_.http.fetch(std::move(request));
    if (!answer || answer->head.status < 200 || answer->head.status > 299) return 0;
    auto parsed = parse_json(answer->body);
    if (!parsed || !parsed->is_object() || !parsed->contains("models") || !(*parsed)["models"].is_array())
      return 0;
    std::set<std::string> names;
    std::vector<std::string> order;
    for (const auto& entry : (*parsed)["models"]) {
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
      const std::string name = entry["name"].get<std::string>();
      if (last_segment(name) == last_segment(model) || !names.insert(name).second) continue;
      order.push_back(name);
    }
    size_t unloaded = 0;
    for (const auto& name : order) {
      auto done = post("/api/generate", json{{"model", name}, {"keep_alive", "0s"}}, kHousekeepingTimeout);
      if (done && done->head.status >= 200 && done->head.status <= 299) ++unloaded;
    }
    return unloaded;
  }

 private:
  OperatorLaneServices& s_;
  uint16_t port_;
};

}  // namespace

std::string_view text_tool_instruction() { return kTextToolInstruction; }

void place_text_tool_instruction(json& body) {
  if (!body.contains("messages") || !body["messages"].is_array()) body["messages"] = json::array();
  json& messages = body["messages"];
  if (!messages.empty() && messages[0].is_object() && messages[0].value("role", json()) == "system") {
    // A leading system message whose content is not text is left as it is.
    if (messages[0].contains("content") && messages[0]["content"].is_string()) {
      messages[0]["content"] =
          messages[0]["content"].get<std::string>() + "\n\n" + std::string(kTextToolInstruction);
    }
    return;
  }
  messages.insert(messages.begin(), json{{"role", "system"}, {"content", kTextToolInstruction}});
}

json build_ollama_lane_body(const OperatorLaneServices& s, const json& prepared) {
  json body = prepared.is_object() ? prepared : json::object();
  if (body.contains("messages") && body["messages"].is_array()) {
    normalize_lane_messages(body["messages"]);
  }
  shape_ollama_native_request(body, s.env, s.prepare.permitted);
  return body;
}

std::optional<json> request_ollama_lane(OperatorLaneServices& s, OperatorCallRoute& route,
                                        const json& prepared, uint16_t port) {
  const bool debug = providers::operator_debug_enabled(s.env);
  json body = build_ollama_lane_body(s, prepared);
  const std::string model =
      body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
  if (debug) {
    const json::json_pointer ctx("/options/num_ctx");
    const json::json_pointer sys("/messages/0/content");
    log::out(fmt::format(
        "[OperatorDebug] Sending to {}: msgs={}, ctx={}, think={}, stream={}, sys_len={}", port,
        body.contains("messages") && body["messages"].is_array() ? body["messages"].size() : 0,
        body.contains(ctx) && body.at(ctx).is_number() ? dump_json(body.at(ctx)) : "0",
        optional_bool(body, "think"), optional_bool(body, "stream"),
        body.contains(sys) && body.at(sys).is_string() ? body.at(sys).get_ref<const std::string&>().size()
                                                       : 0));
  }

  OllamaExchange exchange(s, port);
  uint8_t attempt = 0;
  bool vram_step_done = false;
  for (;;) {
    ++attempt;
    auto answer = exchange.post(lanes::engine_chat_path(lanes::EngineDialect::ollama), body);
    if (!answer) {
      if (is_lane_interruption(answer.error()) && attempt < 2) {
        if (debug) {
          log::out(fmt::format("[OperatorDebug] Retryable Ollama transport error on port {} (attempt {}): {}",
                               port, attempt, answer.error().message));
        }
        s.clock.sleep_for(kRetryGap);
        continue;
      }
      route.last_error = fmt::format("HTTP error on port {}: {}", port, answer.error().message);
      return std::nullopt;
    }
    const int status = answer->head.status;
    if (status < 200 || status > 299) {
      if (status == 400 && body.contains("tools") && attempt < 3) {
        if (answer->body.find("does not support tools") != std::string::npos) {
          body.erase("tools");
          body.erase("tool_choice");
          place_text_tool_instruction(body);
          if (debug)
            log::out(fmt::format("[OperatorDebug] ollama {} lacks native tools; retrying text-mode on {}",
                                 model, port));
          continue;
        }
        route.last_error = fmt::format("Ollama on port {} returned {}: {}", port, status,
                                       text::utf8_prefix_chars(text::lossy_utf8(answer->body), 160));
        return std::nullopt;
      }
      if (status == 500 && !vram_step_done) {
        vram_step_done = true;
        if (!model.empty()) {
          const size_t unloaded = exchange.unload_others(model);
          if (unloaded > 0 && attempt < 3) {
            if (debug) {
              log::out(
                  fmt::format("[OperatorDebug] Freed VRAM by unloading {} model(s) on port {}; retrying {}",
                              unloaded, port, model));
            }
            s.clock.sleep_for(kAfterUnloadGap);
            continue;
          }
        }
      }
      if (retryable_status(status) && attempt < 2) {
        if (debug)
          log::out(fmt::format("[OperatorDebug] Retryable Ollama status on port {} (attempt {}): {}", port,
                               attempt, status));
        s.clock.sleep_for(kRetryGap);
        continue;
      }
      route.last_error = fmt::format("Ollama on port {} returned {}", port, status);
      return std::nullopt;
    }

    auto parsed = parse_json(text::lossy_utf8(answer->body));
    if (!parsed) {
      route.last_error = fmt::format("JSON parse error on port {}: {}", port, parsed.error().message);
      return std::nullopt;
    }
    json reply = std::move(*parsed);
    if (!reply.is_object()) reply = json::object();
    reply["message"] = normalize_reply_message(reply.contains("message") ? reply["message"] : json::object());
    if (!reply["message"].is_object()) reply["message"] = json::object();
    const std::string content = cleaned_content(reply);
    reply["message"]["content"] = content;

    const auto eval = reply.find("eval_count");
    const bool counted = eval != reply.end() && eval->is_number_unsigned() && eval->get<uint64_t>() > 0;
    if (content.empty() || (!counted && content.size() < 5)) {
      json second = prepared.is_object() ? prepared : json::object();
      second.erase("tools");
      place_text_tool_instruction(second);
      if (!second.contains("options") || !second["options"].is_object()) second["options"] = json::object();
      second["options"]["num_predict"] =
          providers::ollama_num_predict_override(s.env).value_or(kTextModePredict);
      if (auto again = exchange.post(lanes::engine_chat_path(lanes::EngineDialect::ollama), second); again) {
        if (auto parsed_again = parse_json(text::lossy_utf8(again->body))) {
          const std::string text = cleaned_content(*parsed_again);
          if (!text.empty()) {
            reply["message"]["content"] = text;
            if (debug) {
              log::out(fmt::format("[OperatorDebug] Text-tool fallback succeeded: {}...",
                                   text::utf8_prefix_chars(text, 100)));
            }
          }
        }
      }
    }
    return reply;
  }
}

}  // namespace sivo::operator_
