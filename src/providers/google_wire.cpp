// The Google tool wire.
#include <algorithm>
#include <map>
#include <set>

#include "core/text.h"
#include "providers/provider_wire.h"

namespace sivo::providers {

using nlohmann::json;

namespace {

// The members of a JSON schema that Google's schema knows; it refuses a request naming any other.
const std::set<std::string, std::less<>> kSchemaKeys = {
    "type",      "format",    "title",      "description", "nullable",      "enum",
    "maxItems",  "minItems",  "properties", "required",    "minProperties", "maxProperties",
    "minLength", "maxLength", "pattern",    "example",     "anyOf",         "propertyOrdering",
    "default",   "items",     "minimum",    "maximum"};

json google_schema(const json& schema) {
  if (!schema.is_object()) return json{{"type", "string"}};
  json out = json::object();
  for (const auto& [key, value] : schema.items()) {
    if (!kSchemaKeys.contains(key)) continue;
    if (key == "type" && value.is_array()) {
      // A list of types is one type that may be null.
      for (const auto& t : value)
        if (t.is_string() && t != "null" && !out.contains("type")) out["type"] = t;
      if (std::find(value.begin(), value.end(), json("null")) != value.end()) out["nullable"] = true;
    } else if (key == "properties" && value.is_object()) {
      json properties = json::object();
      for (const auto& [name, property] : value.items()) properties[name] = google_schema(property);
      // An object's properties may not be an empty list there.
      if (!properties.empty()) out["properties"] = std::move(properties);
    } else if (key == "items") {
      out["items"] = google_schema(value);
    } else if (key == "anyOf" && value.is_array()) {
      json any = json::array();
      for (const auto& s : value) any.push_back(google_schema(s));
      out["anyOf"] = std::move(any);
    } else if (key == "enum") {
      // Only texts may be listed.
      bool texts = value.is_array() && !value.empty();
      for (const auto& v : value) texts = texts && v.is_string();
      if (texts) out["enum"] = value;
    } else {
      out[key] = value;
    }
  }
  if (out.contains("required") && !out.contains("properties")) out.erase("required");
  return out;
}

}  // namespace

json google_wire_tools(const json& tools) {
  json declarations = json::array();
  if (tools.is_array()) {
    for (const auto& tool : tools) {
      const std::optional<WireTool> t = read_wire_tool(tool);
      if (!t || t->name.empty()) continue;
      json declaration = {{"name", t->name}, {"description", t->description}};
      json parameters = google_schema(t->schema);
      // A tool without arguments has no parameters there.
      if (parameters.contains("properties")) declaration["parameters"] = std::move(parameters);
      declarations.push_back(std::move(declaration));
    }
  }
  if (declarations.empty()) return json::array();
  return json::array({{{"functionDeclarations", std::move(declarations)}}});
}

std::optional<json> google_wire_tool_config(const json& choice) {
  const WireToolChoice read = read_wire_tool_choice(choice);
  json config;
  switch (read.kind) {
    case WireToolChoice::Kind::automatic:
      config = {{"mode", "AUTO"}};
      break;
    case WireToolChoice::Kind::none:
      config = {{"mode", "NONE"}};
      break;
    case WireToolChoice::Kind::required:
      config = {{"mode", "ANY"}};
      break;
    case WireToolChoice::Kind::named:
      config = {{"mode", "ANY"}, {"allowedFunctionNames", json::array({read.name})}};
      break;
    default:
      return std::nullopt;
  }
  return json{{"functionCallingConfig", std::move(config)}};
}

json google_wire_contents(const json& messages) {
  json contents = json::array();
  std::map<std::string, std::string> names;  // call id -> the tool it called
  for (const WireTurn& turn : read_wire_turns(messages)) {
    if (turn.role == "system") continue;
    const bool model = turn.role == "assistant";
    json parts = json::array();
    for (const auto& r : turn.results) {
      auto it = names.find(r.call_id);
      parts.push_back({{"functionResponse",
                        {{"name", it != names.end() ? it->second : r.call_id},
                         {"response", {{r.is_error ? "error" : "content", r.text}}}}}});
    }
    if (!text::trim(turn.text).empty()) parts.push_back({{"text", turn.text}});
    if (model) {
      for (const auto& c : turn.calls) {
        names[c.id] = c.name;
        json part = {{"functionCall", {{"name", c.name}, {"args", c.input}}}};
        if (c.thought_signature.is_string()) part["thoughtSignature"] = c.thought_signature;
        parts.push_back(std::move(part));
      }
    }
    // The wire refuses a turn without parts; turns of one side in a row are one.
    if (parts.empty()) continue;
    const char* role = model ? "model" : "user";
    if (!contents.empty() && contents.back()["role"] == role) {
      for (auto& p : parts) contents.back()["parts"].push_back(std::move(p));
      continue;
    }
    contents.push_back({{"role", role}, {"parts", std::move(parts)}});
  }
  return contents;
}

json google_wire_body(const json& messages, const json& tools, const json& choice) {
  json body = {{"contents", google_wire_contents(messages)}};
  if (messages.is_array()) {
    for (const auto& m : messages) {
      if (!m.is_object() || m.value("role", json()) != "system") continue;
      const json system = m.value("content", json());
      if (system.is_string() && !system.get_ref<const std::string&>().empty())
        body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
      break;
    }
  }
  if (json declared = google_wire_tools(tools); !declared.empty()) {
    body["tools"] = std::move(declared);
    if (auto config = google_wire_tool_config(choice)) body["toolConfig"] = std::move(*config);
  }
  return body;
}

json google_reply_blocks(const json& answer) {
  const json::json_pointer at("/candidates/0/content/parts");
  if (!answer.is_object() || !answer.contains(at) || !answer.at(at).is_array()) return json();
  std::string text;
  json calls = json::array();
  for (const auto& part : answer.at(at)) {
    if (!part.is_object()) continue;
    if (part.contains("functionCall") && part["functionCall"].is_object()) {
      const json& fn = part["functionCall"];
      const std::string name = fn.value("name", json()).is_string() ? fn["name"].get<std::string>() : "";
      if (name.empty()) continue;
      const json id = fn.value("id", json());
      json block = {{"type", "tool_use"},
                    {"id", id.is_string() && !id.get_ref<const std::string&>().empty() ? id.get<std::string>()
                                                                                       : fresh_call_id()},
                    {"name", name},
                    {"input", fn.contains("args") && fn["args"].is_object() ? fn["args"] : json::object()}};
      if (part.contains("thoughtSignature") && part["thoughtSignature"].is_string())
        block["thought_signature"] = part["thoughtSignature"];
      calls.push_back(std::move(block));
    } else if (part.contains("text") && part["text"].is_string() && part.value("thought", json()) != true) {
      text += part["text"].get<std::string>();
    }
  }
  json blocks = json::array();
  if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
  for (auto& c : calls) blocks.push_back(std::move(c));
  return blocks;
}

}  // namespace sivo::providers
