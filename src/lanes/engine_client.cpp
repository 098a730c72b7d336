// Requests, plain answers and streamed records of the local engines.
#include "lanes/engine_client.h"

#include "core/json.h"
#include "core/text.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/slot_lease.h"

namespace sivo::lanes {

using nlohmann::json;

namespace {

std::string text_at(const json& doc, const char* pointer) {
  const json::json_pointer at(pointer);
  return doc.contains(at) && doc.at(at).is_string() ? doc.at(at).get<std::string>() : std::string();
}

}  // namespace

std::string_view engine_chat_path(EngineDialect dialect) {
  return dialect == EngineDialect::openai ? "/v1/chat/completions" : "/api/chat";
}

std::string engine_chat_url(EngineDialect dialect, std::string_view base_url) {
  std::string url(base_url);
  url += engine_chat_path(dialect);
  return url;
}

HttpRequest engine_chat_request(EngineDialect dialect, std::string_view base_url, const LaneApiKeys* keys,
                                uint16_t port, std::string body,
                                std::optional<Clock::Duration> total_timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(base_url);
  request.url += engine_chat_path(dialect);
  // A lane port the node found held by a stranger gets no prompt.
  if (loopback_port_of(base_url) == port && lane_port_refused(keys, port))
    request.url = refused_lane_url(engine_chat_path(dialect));
  request.headers = {{"Content-Type", "application/json"}};
  if (dialect == EngineDialect::openai) {
    for (auto& header : lane_auth_headers(keys, port)) request.headers.push_back(std::move(header));
  }
  request.body = std::move(body);
  request.total_timeout = total_timeout;
  return request;
}

HttpRequest lane_get_request(const LaneApiKeys* keys, uint16_t port, std::string_view path,
                             std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = lane_port_refused(keys, port)
                    ? refused_lane_url(path)
                    : "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  request.headers = lane_auth_headers(keys, port);
  request.connect_timeout = limit;
  request.total_timeout = limit;
  return request;
}

HttpRequest lane_post_request(const LaneApiKeys* keys, uint16_t port, std::string_view path, std::string body,
                              std::chrono::milliseconds limit) {
  HttpRequest request = lane_get_request(keys, port, path, limit);
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.no_proxy = true;
  return request;
}

HttpRequest lane_transcription_request(const LaneApiKeys* keys, uint16_t port, std::string_view wav,
                                       std::chrono::milliseconds limit) {
  HttpRequest request = lane_get_request(keys, port, kEngineTranscriptionPath, limit);
  request.method = "POST";
  // A fresh random boundary: 256 bits that no recording repeats by chance.
  const std::string boundary = "sivo-" + new_lane_api_key();
  std::string body;
  body.reserve(wav.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n";
  body += "Content-Type: audio/wav\r\n\r\n";
  body += wav;
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson";
  body += "\r\n--" + boundary + "--\r\n";
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = std::move(body);
  request.no_proxy = true;
  return request;
}

HttpHeaders lane_auth_headers_for_url(const LaneApiKeys* keys, std::string_view url) {
  const std::optional<uint16_t> port = loopback_port_of(url);
  if (!port) return {};
  return lane_auth_headers(keys, *port);
}

std::optional<json> fetch_lane_json(HttpClient& http, const LaneApiKeys* keys, uint16_t port,
                                    std::string_view path, std::chrono::seconds limit) {
  auto answer = http.fetch_ok(lane_get_request(keys, port, path, limit));
  if (!answer) return std::nullopt;
  auto doc = parse_json(answer->body);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::string engine_reply_content(EngineDialect dialect, const json& reply) {
  return text_at(reply, dialect == EngineDialect::openai ? "/choices/0/message/content" : "/message/content");
}

EngineDelta engine_delta(const json& record) {
  EngineDelta delta;
  if (record.contains("choices")) {
    delta.content = text_at(record, "/choices/0/delta/content");
    delta.reasoning = text_at(record, "/choices/0/delta/reasoning_content");
    const json::json_pointer finish("/choices/0/finish_reason");
    delta.finished = record.contains(finish) && record.at(finish).is_string();
  } else {
    delta.content = text_at(record, "/message/content");
    delta.reasoning = text_at(record, "/message/thinking");
    const auto done = record.find("done");
    delta.finished = done != record.end() && done->is_boolean() && done->get<bool>();
  }
  return delta;
}

namespace {

// A non-negative integer member of `object`; nothing when absent or of another type.
std::optional<int64_t> count_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const int64_t n = it->get<int64_t>();
  return n >= 0 ? std::optional<int64_t>(n) : std::nullopt;
}

}  // namespace

void read_engine_usage(const json& record, EngineUsage& usage) {
  if (!record.is_object()) return;
  if (record.contains("choices")) {
    if (text_at(record, "/choices/0/finish_reason") == "length") usage.cut_by_limit = true;
    const auto found = record.find("usage");
    if (found != record.end() && found->is_object()) {
      const auto prompt = count_at(*found, "prompt_tokens");
      const auto completion = count_at(*found, "completion_tokens");
      if (prompt && completion) {
        usage.prompt_tokens = *prompt;
        usage.completion_tokens = *completion;
        usage.counted = true;
        return;
      }
    }
    // Without a usage block llama-server still reports its timings: the cached and the newly
    // read prompt tokens, and the tokens it predicted.
    const auto timings = record.find("timings");
    if (timings == record.end() || usage.counted) return;
    const auto cached = count_at(*timings, "cache_n");
    const auto read = count_at(*timings, "prompt_n");
    const auto predicted = count_at(*timings, "predicted_n");
    if (!read || !predicted) return;
    usage.prompt_tokens = *read + cached.value_or(0);
    usage.completion_tokens = *predicted;
    usage.counted = true;
    return;
  }
  if (text_at(record, "/done_reason") == "length") usage.cut_by_limit = true;
  const auto prompt = count_at(record, "prompt_eval_count");
  const auto completion = count_at(record, "eval_count");
  if (prompt || completion) {
    usage.prompt_tokens = prompt.value_or(0);
    usage.completion_tokens = completion.value_or(0);
    usage.counted = true;
  }
}

std::optional<EngineStreamRecord> EngineStreamReader::read_line(std::string_view line) const {
  std::string_view payload = text::trim(line);
  if (payload.starts_with("data:")) {
    if (framing_ == EngineFraming::ndjson) return std::nullopt;
    payload = text::trim(payload.substr(5));
    if (payload == "[DONE]") return EngineStreamRecord{true, json()};
  } else if (framing_ == EngineFraming::sse) {
    return std::nullopt;
  }
  if (payload.empty()) return std::nullopt;
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return EngineStreamRecord{false, std::move(*parsed)};
}

}  // namespace sivo::lanes
