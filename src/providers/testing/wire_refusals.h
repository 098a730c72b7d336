// What the servers of each provider kind refuse in a chat request's tools, tool choice and
// messages, with the status and the words they answer: for the stand-ins of those servers, so a
// request that a real server would turn away is turned away in a test too. llama-server's are
// seen from the engine this project builds; the OpenAI service's add its own on top; the others
// are the checks those services document and answer with.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace sivo::providers::testing {

struct WireRefusal {
  int status = 400;
  std::string message;
};

namespace wire_detail {

inline bool is_text(const nlohmann::json& v) { return v.is_string(); }

inline std::optional<WireRefusal> refuse(int status, std::string message) {
  return WireRefusal{status, std::move(message)};
}

}  // namespace wire_detail

// What llama-server's chat completions refuse (seen from the engine this project builds): a tool
// without its type or function, a tool choice word it does not know, content that is neither a
// text nor a list of text parts, a call without its type, an assistant turn with neither content
// nor calls. It takes a tool choice object it does not know as "auto", and a "tool" message that
// answers no call.
inline std::optional<WireRefusal> llama_server_refusal(const nlohmann::json& body) {
  using nlohmann::json;
  using wire_detail::refuse;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
    return refuse(400, "'messages' is required and must be an array");
  if (body.contains("tools")) {
    if (!body["tools"].is_array()) return refuse(500, "Failed to parse tools: tools must be an array");
    for (const auto& tool : body["tools"]) {
      if (!tool.is_object() || !tool.contains("type"))
        return refuse(500, "Failed to parse tools: Missing tool type: " + tool.dump());
      if (tool["type"] != "function" || !tool.contains("function") || !tool["function"].is_object() ||
          !tool["function"].value("name", json()).is_string())
        return refuse(500,
                      "Failed to parse tools: Unsupported tool type or missing function: " + tool.dump());
    }
  }
  if (body.contains("tool_choice") && body["tool_choice"].is_string()) {
    const json& choice = body["tool_choice"];
    if (choice != "auto" && choice != "none" && choice != "required")
      return refuse(400, "Invalid tool_choice: " + choice.get<std::string>());
  }
  for (const auto& m : body["messages"]) {
    if (!m.is_object()) return refuse(500, "Failed to parse messages: a message is not an object");
    const json content = m.value("content", json());
    if (content.is_array()) {
      for (const auto& part : content)
        if (!part.is_object() ||
            (part.value("type", json()) != "text" && part.value("type", json()) != "image_url"))
          return refuse(400, "unsupported content[].type");
    } else if (!content.is_string() && !content.is_null()) {
      return refuse(400, "Expected 'content' to be a string or an array");
    }
    if (m.value("role", json()) == "assistant" && content.is_null() && !m.contains("tool_calls"))
      return refuse(400, "Assistant message must contain either 'content' or 'tool_calls'!");
    if (m.contains("tool_calls") && m["tool_calls"].is_array())
      for (const auto& call : m["tool_calls"])
        if (!call.is_object() || call.value("type", json()) != "function")
          return refuse(500, "Failed to parse messages: Missing tool call type: " + call.dump());
  }
  return std::nullopt;
}

// The OpenAI service: what llama-server refuses, and its own checks of the same fields (a tool
// choice object only of the function form, arguments as a JSON text, every "tool" message the
// answer to a call of the assistant message before it).
inline std::optional<WireRefusal> openai_wire_refusal(const nlohmann::json& body) {
  using nlohmann::json;
  using wire_detail::refuse;
  if (auto refused = llama_server_refusal(body)) return refused;
  if (body.contains("tool_choice")) {
    const json& choice = body["tool_choice"];
    if (!choice.is_string() &&
        !(choice.is_object() && choice.value("type", json()) == "function" && choice.contains("function") &&
          choice["function"].is_object() && choice["function"].value("name", json()).is_string()))
      return refuse(400, "Invalid value for 'tool_choice': " + choice.dump());
  }
  std::set<std::string> open_calls;  // ids of the calls the last assistant message made
  for (const auto& m : body["messages"]) {
    const std::string role = m.value("role", json()).is_string() ? m["role"].get<std::string>() : "";
    if (role != "system" && role != "user" && role != "assistant" && role != "tool" && role != "developer")
      return refuse(400, "Invalid value for 'messages[].role': " + role);
    if (m.contains("tool_calls")) {
      if (role != "assistant" || !m["tool_calls"].is_array())
        return refuse(400, "Invalid 'tool_calls': only an assistant message holds a list of calls");
      open_calls.clear();
      for (const auto& call : m["tool_calls"]) {
        const json fn = call.value("function", json());
        if (!fn.is_object() || !fn.value("name", json()).is_string())
          return refuse(400, "Missing required parameter: 'messages[].tool_calls[].function.name'");
        if (!fn.value("arguments", json()).is_string())
          return refuse(400,
                        "Invalid type for 'messages[].tool_calls[].function.arguments': expected a string");
        open_calls.insert(call.value("id", json("")).is_string() ? call.value("id", std::string()) : "");
      }
    } else if (role == "tool") {
      if (!m.value("tool_call_id", json()).is_string())
        return refuse(400, "Missing required parameter: 'messages[].tool_call_id'");
      if (!open_calls.contains(m["tool_call_id"].get<std::string>()))
        return refuse(
            400,
            "Invalid parameter: messages with role 'tool' must be a response to a preceding message "
            "with 'tool_calls'");
    } else {
      open_calls.clear();
    }
  }
  return std::nullopt;
}

// Anthropic's messages.
inline std::optional<WireRefusal> anthropic_wire_refusal(const nlohmann::json& body) {
  using nlohmann::json;
  using wire_detail::refuse;
  if (!body.is_object() || !body.contains("max_tokens")) return refuse(400, "max_tokens: Field required");
  if (!body.contains("messages") || !body["messages"].is_array())
    return refuse(400, "messages: Field required");
  if (body.contains("tools")) {
    for (const auto& tool : body["tools"]) {
      if (tool.is_object() && tool.contains("type") && tool["type"] != "custom")
        return refuse(400, "tools.0.type: Input tag '" + tool["type"].dump() +
                               "' found using 'type' does not match any of the expected tags");
      if (!tool.is_object() || !tool.value("name", json()).is_string())
        return refuse(400, "tools.0.name: Field required");
      for (const auto& [key, value] : tool.items())
        if (key != "name" && key != "description" && key != "input_schema" && key != "type" &&
            key != "cache_control")
          return refuse(400, "tools.0." + key + ": Extra inputs are not permitted");
      if (!tool.contains("input_schema") || !tool["input_schema"].is_object())
        return refuse(400, "tools.0.input_schema: Field required");
    }
  }
  if (body.contains("tool_choice")) {
    const json& choice = body["tool_choice"];
    const std::string type =
        choice.is_object() && choice.value("type", json()).is_string() ? choice["type"] : "";
    if (type != "auto" && type != "any" && type != "none" && type != "tool")
      return refuse(400, "tool_choice: Input should be a valid dictionary or object to extract fields from");
    if (type == "tool" && !choice.value("name", json()).is_string())
      return refuse(400, "tool_choice.tool.name: Field required");
  }
  std::set<std::string> asked;  // the tool_use ids of the assistant message before
  for (const auto& m : body["messages"]) {
    if (!m.is_object()) return refuse(400, "messages.0: Input should be a valid dictionary");
    for (const auto& [key, value] : m.items())
      if (key != "role" && key != "content")
        return refuse(400, "messages.0." + key + ": Extra inputs are not permitted");
    const json role = m.value("role", json());
    if (role != "user" && role != "assistant")
      return refuse(400,
                    "messages: Unexpected role " + role.dump() +
                        ". The Messages API accepts a top-level `system` parameter, not \"system\" as an "
                        "input message role.");
    const json content = m.value("content", json());
    std::set<std::string> uses, answers;
    if (content.is_string()) {
      if (content.get<std::string>().empty())
        return refuse(400,
                      "messages: all messages must have non-empty content except for the optional final "
                      "assistant message");
    } else if (content.is_array() && !content.empty()) {
      for (const auto& b : content) {
        const std::string type = b.is_object() && b.value("type", json()).is_string() ? b["type"] : "";
        if (type == "text") {
          if (!b.value("text", json()).is_string() || b["text"].get<std::string>().empty())
            return refuse(400, "messages: text content blocks must be non-empty");
        } else if (type == "tool_use") {
          if (role != "assistant")
            return refuse(400, "messages: tool_use blocks may only be in assistant messages");
          if (!b.value("id", json()).is_string() || !b.value("name", json()).is_string() ||
              !b.value("input", json()).is_object())
            return refuse(400, "messages: tool_use blocks need an id, a name and an input object");
          if (!std::regex_match(b["id"].get<std::string>(), std::regex("[a-zA-Z0-9_-]+")))
            return refuse(400, "messages: tool_use.id: String should match pattern '^[a-zA-Z0-9_-]+$'");
          uses.insert(b["id"].get<std::string>());
        } else if (type == "tool_result") {
          if (role != "user") return refuse(400, "messages: tool_result blocks may only be in user messages");
          if (!b.value("tool_use_id", json()).is_string())
            return refuse(400, "messages: tool_result.tool_use_id: Field required");
          answers.insert(b["tool_use_id"].get<std::string>());
        } else if (type != "thinking" && type != "redacted_thinking" && type != "image" &&
                   type != "document") {
          return refuse(400, "messages: Input tag '" + type +
                                 "' found using 'type' does not match any of the "
                                 "expected tags");
        }
      }
    } else {
      return refuse(400,
                    "messages: all messages must have non-empty content except for the optional final "
                    "assistant message");
    }
    for (const auto& id : answers)
      if (!asked.contains(id))
        return refuse(400, "messages: unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                               ". Each `tool_result` block must have a corresponding `tool_use` block in the "
                               "previous message.");
    if (role == "user") {
      for (const auto& id : asked)
        if (!answers.contains(id))
          return refuse(400,
                        "messages: `tool_use` ids were found without `tool_result` blocks immediately "
                        "after: " +
                            id);
    }
    asked = role == "assistant" ? uses : std::set<std::string>{};
  }
  return std::nullopt;
}

// Google's generateContent: a request names only members that exist there.
inline std::optional<WireRefusal> google_wire_refusal(const nlohmann::json& body) {
  using nlohmann::json;
  using wire_detail::refuse;
  auto unknown = [](const std::string& name, const std::string& at) {
    return refuse(400, "Invalid JSON payload received. Unknown name \"" + name + "\" at '" + at +
                           "': Cannot find field.");
  };
  if (!body.is_object()) return refuse(400, "Invalid JSON payload received.");
  for (const auto& [key, value] : body.items())
    if (key != "contents" && key != "systemInstruction" && key != "tools" && key != "toolConfig" &&
        key != "generationConfig" && key != "safetySettings" && key != "cachedContent")
      return unknown(key, "");
  if (!body.contains("contents") || !body["contents"].is_array() || body["contents"].empty())
    return refuse(400, "* GenerateContentRequest.contents: contents is not specified");
  for (const auto& c : body["contents"]) {
    const json role = c.value("role", json());
    if (role != "user" && role != "model") return refuse(400, "Please use a valid role: user, model.");
    if (!c.contains("parts") || !c["parts"].is_array() || c["parts"].empty())
      return refuse(400, "* GenerateContentRequest.contents.parts: contents.parts must not be empty.");
    for (const auto& part : c["parts"]) {
      if (!part.is_object() || part.empty())
        return refuse(400, "* GenerateContentRequest.contents.parts: empty part");
      for (const auto& [key, value] : part.items()) {
        if (key == "text") {
          if (!value.is_string()) return refuse(400, "Invalid value at 'contents.parts.text'");
        } else if (key == "functionCall") {
          if (!value.is_object() || !value.value("name", json()).is_string() ||
              value["name"].get<std::string>().empty())
            return refuse(
                400, "* GenerateContentRequest.contents.parts.function_call.name: Name cannot be empty.");
          if (value.contains("args") && !value["args"].is_object())
            return refuse(400, "Invalid value at 'contents.parts.function_call.args'");
        } else if (key == "functionResponse") {
          if (!value.is_object() || !value.value("name", json()).is_string() ||
              value["name"].get<std::string>().empty())
            return refuse(
                400, "* GenerateContentRequest.contents.parts.function_response.name: Name cannot be empty.");
          if (!value.value("response", json()).is_object())
            return refuse(400, "Invalid value at 'contents.parts.function_response.response'");
        } else if (key != "thoughtSignature" && key != "inlineData" && key != "fileData" &&
                   key != "thought") {
          return unknown(key, "contents.parts");
        }
      }
    }
  }
  static const std::set<std::string> schema_keys = {
      "type",      "format",    "title",      "description", "nullable",      "enum",
      "maxItems",  "minItems",  "properties", "required",    "minProperties", "maxProperties",
      "minLength", "maxLength", "pattern",    "example",     "anyOf",         "propertyOrdering",
      "default",   "items",     "minimum",    "maximum"};
  std::function<std::optional<WireRefusal>(const json&, const std::string&)> schema =
      [&](const json& s, const std::string& at) -> std::optional<WireRefusal> {
    if (!s.is_object()) return refuse(400, "Invalid value at '" + at + "'");
    for (const auto& [key, value] : s.items()) {
      if (!schema_keys.contains(key)) return unknown(key, at);
      if (key == "type" && !value.is_string()) return refuse(400, "Invalid value at '" + at + ".type'");
      if (key == "properties") {
        if (!value.is_object() || value.empty())
          return refuse(400, "* " + at + ".properties: should be non-empty for OBJECT type");
        for (const auto& [name, property] : value.items())
          if (auto r = schema(property, at + ".properties[" + name + "].value")) return r;
      }
      if (key == "items")
        if (auto r = schema(value, at + ".items")) return r;
    }
    return std::nullopt;
  };
  if (body.contains("tools")) {
    for (const auto& tool : body["tools"]) {
      for (const auto& [key, value] : tool.items())
        if (key != "functionDeclarations" && key != "googleSearch" && key != "codeExecution")
          return unknown(key, "tools[0]");
      for (const auto& d : tool.value("functionDeclarations", json::array())) {
        for (const auto& [key, value] : d.items())
          if (key != "name" && key != "description" && key != "parameters" && key != "response")
            return unknown(key, "tools[0].function_declarations[0]");
        if (!std::regex_match(d.value("name", std::string()), std::regex("[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}")))
          return refuse(
              400, "* GenerateContentRequest.tools[0].function_declarations[0].name: Invalid function name.");
        if (d.contains("parameters"))
          if (auto r = schema(d["parameters"], "tools[0].function_declarations[0].parameters")) return r;
      }
    }
  }
  if (body.contains("toolConfig")) {
    const json mode = body["toolConfig"].value("functionCallingConfig", json::object()).value("mode", json());
    if (mode != "AUTO" && mode != "ANY" && mode != "NONE" && mode != "VALIDATED")
      return refuse(400, "Invalid value at 'tool_config.function_calling_config.mode'");
  }
  return std::nullopt;
}

// Ollama's /api/chat: what its decoding of the request refuses.
inline std::optional<WireRefusal> ollama_wire_refusal(const nlohmann::json& body) {
  using nlohmann::json;
  using wire_detail::refuse;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
    return refuse(400, "json: cannot unmarshal messages");
  for (const auto& m : body["messages"]) {
    if (m.contains("content") && !m["content"].is_string())
      return refuse(400, "json: cannot unmarshal " + std::string(m["content"].type_name()) +
                             " into Go struct field ChatRequest.messages.content of type string");
    if (m.contains("tool_calls")) {
      for (const auto& call : m["tool_calls"]) {
        const json args = call.value("function", json::object()).value("arguments", json::object());
        if (!args.is_object())
          return refuse(
              400, "json: cannot unmarshal " + std::string(args.type_name()) +
                       " into Go struct field ToolCallFunction.messages.tool_calls.function.arguments of "
                       "type api.ToolCallFunctionArguments");
      }
    }
  }
  if (body.contains("tools")) {
    for (const auto& tool : body["tools"]) {
      const json fn = tool.value("function", json::object());
      if (!fn.is_object() || (fn.contains("parameters") && !fn["parameters"].is_object()))
        return refuse(
            400, "json: cannot unmarshal into Go struct field Tool.tools.function of type api.ToolFunction");
    }
  }
  return std::nullopt;
}

}  // namespace sivo::providers::testing
