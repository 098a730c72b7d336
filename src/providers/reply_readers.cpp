// Provider answer readers.
#include "providers/reply_readers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace sivo::providers {

using nlohmann::json;

std::pair<bool, std::string> read_provider_response_text(ProviderResponse& response) {
  if (response.diagnostic) return {false, *response.diagnostic};
  if (!response.body) return {false, std::string()};
  std::string bytes;
  for (;;) {
    auto event = response.body->next();
    if (auto* chunk = std::get_if<HttpStream::Chunk>(&event)) {
      bytes += chunk->bytes;
    } else if (auto* error = std::get_if<HttpError>(&event)) {
      return {true, error->message};
    } else {
      break;
    }
  }
  return {false, text::lossy_utf8(bytes)};
}

Result<json> read_json_body(ProviderResponse& response) {
  auto [failed, body] = read_provider_response_text(response);
  if (failed) return fail(body);
  return parse_json(body);
}

std::string response_body_excerpt(std::string_view body) {
  auto t = text::trim(body);
  if (t.empty()) return "[empty body]";
  if (text::char_count(t) <= 4000) return std::string(t);
  return fmt::format("{}...[truncated; {} bytes total]", text::utf8_prefix_chars(t, 4000), t.size());
}

namespace {

std::string text_at(const json& value, const char* pointer) {
  json::json_pointer ptr(pointer);
  if (!value.is_object() || !value.contains(ptr)) return {};
  const auto& v = value.at(ptr);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

std::string extract_reply_text(std::string_view type, const json& answer) {
  if (type == kOpenAiCompat) return text_at(answer, "/choices/0/message/content");
  if (type == kGoogle) return text_at(answer, "/candidates/0/content/parts/0/text");
  if (type == kOllama) return text_at(answer, "/message/content");
  if (type == kAnthropic) {
    if (!answer.is_object() || !answer.contains("content") || !answer["content"].is_array()) return {};
    std::string out;
    for (const auto& item : answer["content"]) {
      if (item.is_object() && item.contains("text") && item["text"].is_string())
        out += item["text"].get<std::string>();
    }
    return out;
  }
  return {};
}

std::string ollama_tool_calls_as_text(const json& message) {
  if (!message.is_object() || !message.contains("tool_calls") || !message["tool_calls"].is_array()) return {};
  std::string out;
  for (const auto& call : message["tool_calls"]) {
    auto name = std::string(text::trim(text_at(call, "/function/name")));
    if (name.empty()) continue;
    json args = json::object();
    json::json_pointer ptr("/function/arguments");
    if (call.contains(ptr)) {
      const auto& raw = call.at(ptr);
      if (raw.is_null()) {
        args = json::object();
      } else if (raw.is_string()) {
        auto parsed = parse_json(raw.get_ref<const std::string&>());
        args = parsed ? *parsed : json{{"raw_arguments", raw}};
      } else {
        args = raw;
      }
    }
    out += "<tool_call>" + dump_json(json{{"args", args}, {"name", name}}) + "</tool_call>\n";
  }
  return std::string(text::trim(out));
}

const char* stream_delta_pointer(std::string_view type) {
  return type == kOpenAiCompat ? "/choices/0/delta/content"
         : type == kAnthropic  ? "/delta/text"
         : type == kGoogle     ? "/candidates/0/content/parts/0/text"
         : type == kOllama     ? "/message/content"
                               : nullptr;
}

std::optional<std::string> extract_stream_delta_text(std::string_view type, const json& chunk) {
  const char* pointer = stream_delta_pointer(type);
  if (!pointer) return std::nullopt;
  auto t = text_at(chunk, pointer);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace sivo::providers
