// Reading the run's tool forms and building its reply message from a provider's answer.
#include "providers/provider_wire.h"

#include <random>

#include "core/json.h"
#include "core/json_member.h"
#include "core/text.h"
#include "providers/model_provider.h"

namespace sivo::providers {

using nlohmann::json;

namespace {

// The text of a content: a text as it is, the "text" blocks (and bare texts) of a list one per line.
std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    const std::string piece = b.is_string()                                        ? b.get<std::string>()
                              : b.is_object() && b.value("type", json()) == "text" ? text_member_or(b, "text")
                                                                                   : std::string();
    if (piece.empty()) continue;
    if (!out.empty()) out += "\n";
    out += piece;
  }
  return out;
}

// Arguments as an object: an object as it is, a JSON text of one parsed; anything else is none.
json arguments_object(const json& raw) {
  if (raw.is_object()) return raw;
  if (raw.is_string()) {
    auto parsed = parse_json(raw.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return *parsed;
  }
  return json::object();
}

std::string role_of(const json& message) {
  const std::string role = text_member_or(message, "role");
  if (role == "system" || role == "assistant" || role == "tool") return role;
  // "developer" is the newer name of a system message on the OpenAI wire.
  if (role == "developer") return "system";
  return "user";
}

}  // namespace

std::optional<WireTool> read_wire_tool(const json& tool) {
  if (!tool.is_object()) return std::nullopt;
  const json* fn = tool.contains("function") && tool["function"].is_object() ? &tool["function"] : &tool;
  if (!fn->contains("name") || !(*fn)["name"].is_string()) return std::nullopt;
  WireTool out{(*fn)["name"].get<std::string>(), text_member_or(*fn, "description"),
               json{{"type", "object"}, {"properties", json::object()}}};
  for (const char* key : {"input_schema", "parameters"}) {
    if (fn->contains(key) && (*fn)[key].is_object()) {
      out.schema = (*fn)[key];
      break;
    }
  }
  return out;
}

WireToolChoice read_wire_tool_choice(const json& choice) {
  using Kind = WireToolChoice::Kind;
  if (choice.is_null()) return {};
  std::string word;
  if (choice.is_string()) {
    word = choice.get<std::string>();
  } else if (choice.is_object()) {
    word = text_member_or(choice, "type");
  } else {
    return {Kind::other, {}};
  }
  if (word == "auto") return {Kind::automatic, {}};
  if (word == "none") return {Kind::none, {}};
  if (word == "any" || word == "required") return {Kind::required, {}};
  if (choice.is_object() && word == "tool") return {Kind::named, text_member_or(choice, "name")};
  if (choice.is_object() && word == "function") {
    const json fn = choice.value("function", json::object());
    return {Kind::named, text_member_or(fn, "name")};
  }
  return {Kind::other, {}};
}

std::vector<WireTurn> read_wire_turns(const json& messages) {
  std::vector<WireTurn> turns;
  if (!messages.is_array()) return turns;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const std::string role = role_of(m);
    const json content = m.value("content", json());
    if (role == "tool") {
      WireResult result{text_member_or(m, "tool_call_id"), content_text(content), false};
      // Answers in a row are one turn: together they answer the calls of the turn before them.
      if (!turns.empty() && turns.back().role == "user" && !turns.back().results.empty() &&
          turns.back().text.empty()) {
        turns.back().results.push_back(std::move(result));
      } else {
        turns.push_back(WireTurn{.role = "user", .results = {std::move(result)}});
      }
      continue;
    }
    WireTurn turn{.role = role};
    if (content.is_array()) {
      for (const auto& b : content) {
        if (b.is_string()) {
          turn.text += (turn.text.empty() ? "" : "\n") + b.get<std::string>();
          continue;
        }
        if (!b.is_object()) continue;
        const std::string type = text_member_or(b, "type");
        if (type == "text") {
          const std::string piece = text_member_or(b, "text");
          if (!piece.empty()) turn.text += (turn.text.empty() ? "" : "\n") + piece;
        } else if (type == "tool_use") {
          turn.calls.push_back(WireCall{text_member_or(b, "id"), text_member_or(b, "name"),
                                        arguments_object(b.value("input", json())),
                                        b.value("thought_signature", json())});
        } else if (type == "tool_result") {
          turn.results.push_back(WireResult{text_member_or(b, "tool_use_id"),
                                            content_text(b.value("content", json())),
                                            b.value("is_error", json()) == true});
        } else if (type == "thinking" || type == "redacted_thinking") {
          turn.reasoning.push_back(b);
        }
      }
    } else {
      turn.text = content_text(content);
    }
    if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
      for (const auto& c : m["tool_calls"]) {
        if (!c.is_object()) continue;
        const json fn = c.value("function", json::object());
        turn.calls.push_back(WireCall{text_member_or(c, "id"), text_member_or(fn, "name"),
                                      arguments_object(fn.value("arguments", json()))});
      }
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::string fresh_call_id() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "call_";
  for (int i = 0; i < 2; ++i) {
    const uint32_t word = random();
    for (int shift = 28; shift >= 0; shift -= 4) id += kHex[(word >> shift) & 0xF];
  }
  return id;
}

json message_reply_blocks(const json& message) {
  json blocks = json::array();
  const json content = message.value("content", json());
  if (content.is_string() && !content.get_ref<const std::string&>().empty())
    blocks.push_back({{"type", "text"}, {"text", content}});
  const json calls =
      json::array({{{"role", "assistant"}, {"tool_calls", message.value("tool_calls", json::array())}}});
  for (const auto& turn : read_wire_turns(calls))
    for (const auto& c : turn.calls) {
      if (c.name.empty()) continue;
      blocks.push_back({{"type", "tool_use"},
                        {"id", c.id.empty() ? fresh_call_id() : c.id},
                        {"name", c.name},
                        {"input", c.input}});
    }
  return blocks;
}

json reply_message_from_blocks(const json& blocks) {
  std::string content;
  json calls = json::array();
  if (blocks.is_array()) {
    for (const auto& b : blocks) {
      if (!b.is_object()) continue;
      std::string piece;
      const std::string type = text_member_or(b, "type");
      if (type == "text") {
        piece = text_member_or(b, "text");
      } else if (type == "tool_use") {
        const std::string name(text::trim(text_member_or(b, "name")));
        if (name.empty()) continue;
        const json args = b.contains("input") ? b["input"] : json::object();
        piece = "<tool_call>" + dump_json(json{{"args", args}, {"name", name}}) + "</tool_call>";
        calls.push_back({{"id", text_member_or(b, "id")},
                         {"type", "function"},
                         {"function", {{"name", name}, {"arguments", dump_json(args)}}}});
      } else {
        continue;
      }
      if (!content.empty()) content += "\n";
      content += piece;
    }
  }
  json message = {{"role", "assistant"}, {"content", std::move(content)}, {"content_blocks", blocks}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return message;
}

std::optional<json> provider_reply_message(std::string_view provider_type, const json& answer) {
  json blocks;
  if (provider_type == kAnthropic) {
    blocks = anthropic_reply_blocks(answer);
  } else if (provider_type == kGoogle) {
    blocks = google_reply_blocks(answer);
  } else if (provider_type == kOllama) {
    blocks = ollama_reply_blocks(answer);
  } else if (provider_type == kOpenAiCompat) {
    blocks = openai_reply_blocks(answer);
  }
  if (!blocks.is_array() || blocks.empty()) return std::nullopt;
  json message = reply_message_from_blocks(blocks);
  const bool calls = message.contains("tool_calls");
  if (!calls && text::trim(message["content"].get_ref<const std::string&>()).empty()) return std::nullopt;
  // A reply that makes no call reads as its text alone, as a local lane's does; Anthropic's blocks
  // stay, for the reasoning that wire wants back.
  if (!calls && provider_type != kAnthropic) message.erase("content_blocks");
  return message;
}

}  // namespace sivo::providers
