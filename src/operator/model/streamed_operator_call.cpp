#include "operator/model/streamed_operator_call.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/stream_decoder.h"
#include "core/text.h"
#include "lanes/engine_client.h"
#include "lanes/ollama_port_list.h"
#include "providers/call_switches.h"
#include "providers/msg_sanitize.h"
#include "providers/reply_readers.h"
#include "providers/thinking.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// The model's name: the piece after the first '/' up to the next one, else the whole model.
std::string model_name(const std::string& model) {
  const size_t slash = model.find('/');
  if (slash == std::string::npos) return model;
  const size_t next = model.find('/', slash + 1);
  return model.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
}

json ollama_stream_body(StreamedOperatorCallServices& s, const json& request) {
  json body = request;
  body["stream"] = true;
  auto think = request.find("think");
  body["think"] = think != request.end() && think->is_boolean() ? think->get<bool>()
                                                                : providers::reasoning_default(s.env);
  // Ollama's native chat takes the tools in its own shape and the reply limit as num_predict.
  tools::shape_ollama_native_request(body, s.env, s.permitted);
  if (!body.is_object()) return body;
  for (const char* key :
       {"_model_fallback_attempt", "context_mode", "context_window_override", "max_tokens"}) {
    body.erase(key);
  }
  const auto num_ctx = providers::ollama_num_ctx_override(s.env);
  const auto num_predict = providers::ollama_num_predict_override(s.env);
  if (num_ctx || num_predict) {
    if (!body.contains("options") || !body["options"].is_object()) body["options"] = json::object();
    if (num_ctx) body["options"]["num_ctx"] = *num_ctx;
    if (num_predict) body["options"]["num_predict"] = *num_predict;
  }
  return body;
}

struct StreamState {
  std::string content;
  std::string tool_calls;

  std::string final_text() const {
    if (!tool_calls.empty()) return tool_calls;
    return std::string(text::trim(providers::remove_think_blocks(content)));
  }
};

json assistant_reply(std::string text) {
  return json{{"message", {{"role", "assistant"}, {"content", std::move(text)}}}};
}

// Takes one NDJSON line; a reply when the line ends the stream with a non-empty text.
std::optional<json> take_line(const std::string& line, StreamState& state, const OperatorEventSink& sink) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = parse_json(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (auto message = parsed->find("message"); message != parsed->end() && message->is_object()) {
    if (std::string calls = providers::ollama_tool_calls_as_text(*message); !calls.empty()) {
      state.tool_calls += calls + "\n";
    }
    if (auto content = message->find("content"); content != message->end() && content->is_string()) {
      const auto& piece = content->get_ref<const std::string&>();
      if (!piece.empty()) {
        state.content += piece;
        if (sink) sink(json{{"source", "operator"}, {"text", piece}, {"type", "delta"}});
      }
    }
  }
  if (auto done = parsed->find("done"); done != parsed->end() && done->is_boolean() && done->get<bool>()) {
    if (std::string final_text = state.final_text(); !final_text.empty())
      return assistant_reply(std::move(final_text));
  }
  return std::nullopt;
}

// The Ollama stream; none when it gave no answer (the caller falls back).
std::optional<Result<json>> stream_from_ollama(StreamedOperatorCallServices& s, const json& request,
                                               const std::string& model, const OperatorEventSink& sink) {
  const uint16_t port =
      providers::resolve_ollama_port(s.ollama, s.env, model, s.gpu_pin).value_or(lanes::kOllamaDefaultPort);
  HttpRequest http = lanes::engine_chat_request(lanes::EngineDialect::ollama, s.ollama.base_url(port),
                                                nullptr, port, dump_json(ollama_stream_body(s, request)),
                                                providers::llm_request_timeout(s.env));
  http.connect_timeout = providers::llm_request_timeout(s.env);
  auto stream = s.ollama.http.open(std::move(http));
  auto head = stream->wait_head();
  if (!head || head->status < 200 || head->status > 299) return std::nullopt;

  NdjsonDecoder decoder;
  StreamState state;
  std::vector<std::string> lines;
  for (bool ended = false; !ended;) {
    auto event = stream->next();
    lines.clear();
    if (auto* chunk = std::get_if<HttpStream::Chunk>(&event)) {
      if (s.priority && s.priority->chat_priority_requested()) {
        stream->cancel();
        return Result<json>(fail(std::string(kPausedForChat)));
      }
      decoder.feed(chunk->bytes, lines);
    } else {
      // The end, or a chunk that failed to arrive: the stream is over either way.
      decoder.finish(lines);
      ended = true;
    }
    for (const auto& line : lines) {
      if (auto reply = take_line(line, state, sink)) return Result<json>(std::move(*reply));
    }
  }
  if (std::string final_text = state.final_text(); !final_text.empty()) {
    return Result<json>(assistant_reply(std::move(final_text)));
  }
  return std::nullopt;
}

}  // namespace

Result<json> stream_operator_model_call(StreamedOperatorCallServices& s, const json& request,
                                        uint16_t lane_port, const OperatorEventSink& sink) {
  const bool quiet =
      request.is_object() && request.value("_telemetry_quiet_stream", json(false)) == json(true);
  if (!sink && !quiet) return call_model_traced(s.traced, request, lane_port);

  // Counted as an operator model call in flight however it ends, so lane watchdogs leave the
  // model loaded meanwhile.
  mark_operator_model_call_started(s.activity, s.clock);
  struct Finish {
    StreamedOperatorCallServices& s;
    ~Finish() { mark_operator_model_call_finished(s.activity, s.clock); }
  } finish{s};

  std::string model;
  if (request.is_object()) {
    if (auto m = request.find("model"); m != request.end() && m->is_string()) model = m->get<std::string>();
  }
  const std::string name = model_name(model);
  const bool ollama_tag = !name.ends_with(".gguf") && name.find(':') != std::string::npos;
  const bool remote = model.find('/') != std::string::npos && !model.starts_with("ollama/");
  if (remote || !ollama_tag) return call_model_traced(s.traced, request, lane_port);

  if (auto streamed = stream_from_ollama(s, request, model, sink)) return std::move(*streamed);
  return call_model_traced(s.traced, request, lane_port);
}

}  // namespace sivo::operator_
