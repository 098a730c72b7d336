#include "api/device/device_texts.h"

#include "core/json.h"
#include "core/text.h"
#include "lanes/engine_body.h"

namespace sivo::api::device {

using nlohmann::json;

bool message_carries_link(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return true;
  const std::string spaced = " " + std::string(text);
  return spaced.find(" www.") != std::string::npos;
}

json intent_schema(const std::vector<std::string>& offered) {
  json names = json::array();
  for (const auto& n : offered) names.push_back(n);
  names.push_back("none");
  return json{{"additionalProperties", false},
              {"properties", {{"action", {{"enum", names}}}}},
              {"required", json::array({"action"})},
              {"type", "object"}};
}

json intent_messages(std::string_view message, const std::vector<std::string>& offered) {
  std::string names;
  for (const auto& n : offered) names += (names.empty() ? "" : ", ") + n;
  const std::string system =
      "Someone is talking to an assistant that runs on their own device. Decide which ONE of these device "
      "abilities their message is asking for, in any language: " +
      names +
      ".\n"
      "Answer with ONLY compact JSON: {\"action\":\"<one of the names, or none>\"}.\n"
      "Choose \"none\" unless the message plainly asks for that ability - ordinary conversation, questions, and "
      "requests to build or explain something are all \"none\", and \"none\" is the common answer. Judge what "
      "they want to HAPPEN on the device, never individual words.\n"
      "CRUCIAL: asking the assistant to REMEMBER, keep in mind, or not forget a FACT about the person - their "
      "name, a preference, a detail about them or their life - is the assistant storing that in its OWN memory, "
      "which is \"none\". It is NOT a note. A note (or document) ability is only for when they want some TEXT "
      "written down into a notes/document surface to read later - \"jot this list\", \"write these steps into a "
      "note\". \"remember my favourite colour is teal\" is \"none\"; \"make a note of the shopping list\" is the "
      "note ability.";
  return json::array({json{{"role", "system"}, {"content", system}},
                      json{{"role", "user"}, {"content", "Their message:\n" + std::string(message)}}});
}

std::optional<std::string> pick_offered_action(std::string_view reply, const std::vector<std::string>& offered) {
  const size_t open = reply.find('{');
  const size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const auto parsed = parse_json(reply.substr(open, close - open + 1));
  if (!parsed || !parsed->is_object() || !parsed->contains("action") || !(*parsed)["action"].is_string())
    return std::nullopt;
  const std::string name = (*parsed)["action"].get<std::string>();
  if (name == "none") return std::nullopt;
  for (const auto& n : offered)
    if (n == name) return name;
  return std::nullopt;
}

json phone_action_request(std::string_view prompt) {
  const json text{{"type", "string"}};
  const json schema{
      {"additionalProperties", false},
      {"properties",
       {{"dir", {{"enum", json::array({"up", "down"})}, {"type", "string"}}},
        {"do",
         {{"enum", json::array({"tap", "type", "enter", "swipe", "back", "finished", "stuck"})}, {"type", "string"}}},
        {"index", {{"type", "integer"}}},
        {"text", text},
        {"then_type", text},
        {"why", text}}},
      {"required", json::array({"do"})},
      {"type", "object"}};
  json body = lanes::engine_chat_body(
      {.model = "local",
       .messages = json::array({json{{"content", std::string(prompt)}, {"role", "user"}}}),
       .temperature = 0.2,
       .max_tokens = 160,
       .thinking_off = true});
  body["response_format"] =
      json{{"json_schema", {{"name", "phone_action"}, {"schema", schema}, {"strict", true}}}, {"type", "json_schema"}};
  body["thinking_budget_tokens"] = 0;
  return body;
}

json closing_schema() {
  return json{{"additionalProperties", false},
              {"properties", {{"said", {{"type", "string"}}}}},
              {"required", json::array({"said"})},
              {"type", "object"}};
}

json closing_messages(std::string_view facts, std::string_view person) {
  const std::string system =
      "You are the person's assistant. Their device just carried out what they asked and reported back. The "
      "facts:\n" +
      std::string(facts) +
      "\nAnswer with ONLY compact JSON: {\"said\":\"\"}. \"said\" is ONE sentence in the person's own language "
      "saying what is now true from the result - what opened, what was set, what was found, what it shows - or "
      "that it did not work and why, in plain words. Never the identifiers or keys themselves, and never a "
      "detail the result does not contain; when the result is only that it ran, say only that.";
  return json::array({json{{"role", "system"}, {"content", system}},
                      json{{"role", "user"}, {"content", "The person wrote:\n" + std::string(person)}}});
}

std::optional<std::string> closing_sentence(std::string_view reply) {
  const auto parsed = parse_json(text::trim(reply));
  if (!parsed || !parsed->is_object() || !parsed->contains("said") || !(*parsed)["said"].is_string())
    return std::nullopt;
  std::string said(text::trim((*parsed)["said"].get<std::string>()));
  if (said.empty()) return std::nullopt;
  return said;
}

std::string newest_user_content(const json& rows) {
  if (!rows.is_array()) return "";
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (it->is_object() && it->value("role", "") == "user") {
      const json& c = (*it)["content"];
      return c.is_string() ? c.get<std::string>() : "";
    }
  return "";
}

}  // namespace sivo::api::device
