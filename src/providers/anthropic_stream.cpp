// Anthropic stream decoding and the message built from it.
#include "providers/anthropic_stream.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "providers/provider_wire.h"

namespace sivo::providers {

using nlohmann::json;

std::string AnthropicStreamFailure::display() const {
  switch (kind) {
    case StreamFailureKind::idle_watchdog:
      return fmt::format(
          "anthropic stream idle watchdog fired ({}) after {}s without bytes ({}ms since last byte)", phase,
          seconds, since_last_byte_ms);
    case StreamFailureKind::transport:
      return fmt::format("anthropic stream transport error ({}): {}", phase, message);
    case StreamFailureKind::parse:
      return fmt::format("anthropic stream parse error: {}", message);
    case StreamFailureKind::provider:
      return fmt::format("anthropic stream provider error: {}", message);
  }
  return message;
}

namespace {

std::string text_at(const json& v, const char* pointer) {
  json::json_pointer p(pointer);
  if (!v.is_object() || !v.contains(p) || !v.at(p).is_string()) return {};
  return v.at(p).get<std::string>();
}

std::optional<uint64_t> index_of(const json& v) {
  auto it = v.find("index");
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<AnthropicStreamFailure> apply_anthropic_event(std::string_view name, std::string_view data,
                                                            AnthropicStreamState& state,
                                                            bool* content_delta) {
  if (content_delta) *content_delta = false;
  auto trimmed = text::trim(data);
  if (trimmed.empty() || trimmed == "[DONE]") return std::nullopt;
  auto parsed = parse_json(data);
  if (!parsed) {
    return AnthropicStreamFailure{.kind = StreamFailureKind::parse,
                                  .message = fmt::format("event {} contained invalid JSON: {}; {}", name,
                                                         parsed.error().message, data)};
  }
  const json& ev = *parsed;
  std::string type = ev.is_object() && ev.contains("type") && ev["type"].is_string()
                         ? ev["type"].get<std::string>()
                         : std::string(name);
  if (type == "message_start") {
    if (ev.contains("message") && ev["message"].is_object()) {
      const auto& m = ev["message"];
      if (m.contains("role") && m["role"].is_string()) state.role = m["role"].get<std::string>();
      if (m.contains("stop_reason")) state.stop_reason = m["stop_reason"];
      if (m.contains("usage")) state.usage = m["usage"];
    }
  } else if (type == "content_block_start") {
    if (auto index = index_of(ev)) {
      json start = ev.contains("content_block") && ev["content_block"].is_object() ? ev["content_block"]
                                                                                   : json::object();
      StreamContentBlock block;
      block.type =
          start.contains("type") && start["type"].is_string() ? start["type"].get<std::string>() : "text";
      block.id = text_at(start, "/id");
      block.name = text_at(start, "/name");
      block.text = text_at(start, "/text");
      block.thinking = text_at(start, "/thinking");
      if (start.contains("signature") && start["signature"].is_string())
        block.signature = start["signature"].get<std::string>();
      block.start = start;
      state.blocks[*index] = std::move(block);
    }
  } else if (type == "content_block_delta") {
    auto delta_type = text_at(ev, "/delta/type");
    auto index = index_of(ev);
    if (index) {
      auto [it, created] = state.blocks.try_emplace(*index);
      if (created) {
        it->second.type = (delta_type == "thinking_delta" || delta_type == "signature_delta") ? "thinking"
                          : delta_type == "input_json_delta"                                  ? "tool_use"
                                                                                              : "text";
      }
      auto& block = it->second;
      if (delta_type == "text_delta") {
        block.text += text_at(ev, "/delta/text");
      } else if (delta_type == "thinking_delta") {
        block.thinking += text_at(ev, "/delta/thinking");
      } else if (delta_type == "signature_delta") {
        block.signature = block.signature.value_or("") + text_at(ev, "/delta/signature");
      } else if (delta_type == "input_json_delta") {
        block.partial_json += text_at(ev, "/delta/partial_json");
      }
    }
    if (content_delta) *content_delta = delta_type == "text_delta" || delta_type == "input_json_delta";
  } else if (type == "message_delta") {
    json::json_pointer sr("/delta/stop_reason");
    if (ev.contains(sr)) state.stop_reason = ev.at(sr);
    if (ev.contains("usage")) state.usage = ev["usage"];
  } else if (type == "message_stop") {
    state.message_stop = true;
  } else if (type == "error") {
    return AnthropicStreamFailure{.kind = StreamFailureKind::provider, .message = dump_json(ev)};
  }
  return std::nullopt;
}

json final_content_blocks(const AnthropicStreamState& state) {
  json blocks = json::array();
  for (const auto& [index, b] : state.blocks) {
    if (b.type == "text") {
      blocks.push_back({{"type", "text"}, {"text", b.text}});
    } else if (b.type == "thinking") {
      json t = {{"type", "thinking"}, {"thinking", b.thinking}};
      if (b.signature && !b.signature->empty()) t["signature"] = *b.signature;
      blocks.push_back(std::move(t));
    } else if (b.type == "tool_use") {
      json input = json::object();
      if (!text::trim(b.partial_json).empty()) {
        auto parsed = parse_json(b.partial_json);
        if (parsed) {
          input = *parsed;
        } else {
          log::err(fmt::format("[AnthropicStream] failed to parse streamed tool input JSON for {}: {}",
                               b.name, parsed.error().message));
        }
      } else if (b.start && b.start->contains("input")) {
        input = (*b.start)["input"];
      }
      blocks.push_back({{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", input}});
    } else {
      json o = b.start ? *b.start : json{{"type", b.type}};
      if (!b.text.empty()) o["text"] = b.text;
      if (!b.thinking.empty()) o["thinking"] = b.thinking;
      if (b.signature && !b.signature->empty()) o["signature"] = *b.signature;
      blocks.push_back(std::move(o));
    }
  }
  return blocks;
}

json anthropic_stream_result(const AnthropicStreamState& state, std::string_view label) {
  json message = reply_message_from_blocks(final_content_blocks(state));
  message["role"] = state.role.value_or("assistant");
  message["model"] = label;
  message["stop_reason"] = state.stop_reason.value_or(json());
  return message;
}

}  // namespace sivo::providers
