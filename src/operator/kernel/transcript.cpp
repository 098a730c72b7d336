#include "operator/kernel/transcript.h"

#include <fmt/format.h>

#include <set>

#include "core/json.h"
#include "core/text.h"
#include "providers/msg_sanitize.h"
#include "tools/tool_parse.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

std::string text_at(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!value.is_object() || !value.contains(p) || !value.at(p).is_string()) return {};
  return value.at(p).get<std::string>();
}

json parsed_arguments(const json& raw) {
  if (raw.is_object()) return raw;
  if (raw.is_string()) {
    auto parsed = parse_json(raw.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return *parsed;
  }
  return json::object();
}

// A wire call's arguments: a text that is not JSON is kept whole under `raw_arguments`, so the
// tool executor's unwrapping can still repair a nearly-JSON text rather than the call running
// with no arguments.
json wire_arguments(const json& raw) {
  if (raw.is_string()) {
    if (!parse_json(raw.get_ref<const std::string&>())) return json{{"raw_arguments", raw}};
  }
  return parsed_arguments(raw);
}

}  // namespace

json reply_assistant_content(const json& reply) {
  const json::json_pointer blocks("/message/content_blocks");
  if (reply.is_object() && reply.contains(blocks) && reply.at(blocks).is_array() && !reply.at(blocks).empty())
    return reply.at(blocks);
  std::string content(text::trim(text_at(reply, "/message/content")));
  if (content.empty()) content = "[empty assistant response]";
  return json::array({{{"type", "text"}, {"text", content}}});
}

std::vector<ReplyToolCall> extract_reply_tool_calls(const json& reply) {
  std::vector<ReplyToolCall> calls;
  const json content = reply_assistant_content(reply);
  // A block's call needs an id and a name that are not blank; both are taken trimmed.
  for (const auto& block : content) {
    if (!block.is_object() || block.value("type", "") != "tool_use") continue;
    const std::string id(text::trim(text_at(block, "/id")));
    const std::string name(text::trim(text_at(block, "/name")));
    if (id.empty() || name.empty()) continue;
    calls.push_back({id, name, parsed_arguments(block.value("input", json()))});
  }
  if (!calls.empty()) return calls;
  // A call written in the text or sent without an id is named by its place; a skipped call's
  // place counts.
  const std::string text = text_at(reply, "/message/content");
  if (!text.empty()) {
    size_t index = 0;
    for (auto& parsed : tools::parse_tool_calls(text)) {
      const size_t place = index++;
      if (text::trim(parsed.name).empty()) continue;
      calls.push_back({"call_" + std::to_string(place), parsed.name, parsed_arguments(parsed.args)});
    }
    if (!calls.empty()) return calls;
  }
  const json::json_pointer wire("/message/tool_calls");
  if (!reply.is_object() || !reply.contains(wire) || !reply.at(wire).is_array()) return calls;
  size_t index = 0;
  for (const auto& entry : reply.at(wire)) {
    const std::string name(text::trim(text_at(entry, "/function/name")));
    if (name.empty()) {
      ++index;
      continue;
    }
    std::string id = text_at(entry, "/id");
    if (id.empty()) id = "call_" + std::to_string(index);
    const json::json_pointer args("/function/arguments");
    calls.push_back({std::move(id), name, wire_arguments(entry.contains(args) ? entry.at(args) : json())});
    ++index;
  }
  return calls;
}

json content_with_tool_uses(json content, const std::vector<ReplyToolCall>& calls) {
  if (!content.is_array())
    content = json::array({{{"type", "text"}, {"text", content.is_string() ? content : json("")}}});
  // Each call id appears once: a provider refuses a transcript whose tool_use ids repeat, and the
  // pairing gives a repeated id one result.
  std::set<std::string> present;
  json out = json::array();
  for (auto& block : content) {
    if (block.is_object() && block.value("type", "") == "tool_use" &&
        !present.insert(block.value("id", "")).second)
      continue;
    out.push_back(std::move(block));
  }
  for (const auto& call : calls) {
    if (!present.insert(call.id).second) continue;
    out.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
  }
  return out;
}

void append_turn_messages(json& transcript, json assistant_content, json result_blocks) {
  transcript.push_back({{"role", "assistant"}, {"content", std::move(assistant_content)}});
  if (result_blocks.is_array() && !result_blocks.empty())
    transcript.push_back({{"role", "user"}, {"content", std::move(result_blocks)}});
}

std::string clip_for_history(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const size_t cut = providers::floor_char_boundary(text, limit);
  return fmt::format("{}\n[...{} chars omitted from history - already acted on / written to disk]",
                     text.substr(0, cut), text.size() - limit);
}

json history_content(const json& content) {
  if (content.is_string()) return clip_for_history(content.get_ref<const std::string&>(), 2000);
  if (!content.is_array()) return content;
  json out = content;
  for (auto& block : out) {
    if (!block.is_object()) continue;
    const std::string type = block.value("type", "");
    if (type == "tool_use" && block.contains("input") && block["input"].is_object()) {
      for (const char* key : {"content", "new_string", "old_string"}) {
        auto it = block["input"].find(key);
        if (it != block["input"].end() && it->is_string() && it->get_ref<const std::string&>().size() > 600)
          *it = clip_for_history(it->get_ref<const std::string&>(), 600);
      }
    } else if (type == "text" && block.contains("text") && block["text"].is_string() &&
               block["text"].get_ref<const std::string&>().size() > 2000) {
      block["text"] = clip_for_history(block["text"].get_ref<const std::string&>(), 2000);
    }
  }
  return out;
}

PairedResults repair_tool_result_pairing(const std::vector<ReplyToolCall>& calls, const json& results) {
  std::vector<std::string> ids;
  ids.reserve(calls.size());
  for (const auto& call : calls) ids.push_back(call.id);
  std::vector<json> blocks;
  if (results.is_array()) blocks.assign(results.begin(), results.end());
  providers::ToolResultRepair repair = providers::normalize_tool_result_blocks(ids, std::move(blocks));
  PairedResults out;
  for (json& block : repair.results) out.blocks.push_back(std::move(block));
  out.report.missing_tool_result_ids = std::move(repair.missing_tool_result_ids);
  out.report.duplicate_tool_use_ids = std::move(repair.duplicate_tool_use_ids);
  out.report.orphan_tool_result_ids = std::move(repair.orphan_tool_result_ids);
  for (json& summary : repair.raw_tool_result_blocks) out.report.raw_tool_result_blocks.push_back(std::move(summary));
  return out;
}

bool transcript_is_paired(const json& transcript) {
  if (!transcript.is_array()) return false;
  for (size_t i = 0; i < transcript.size(); ++i) {
    const json& m = transcript[i];
    std::multiset<std::string> uses;
    if (m.value("role", "") == "assistant" && m.contains("content") && m["content"].is_array())
      for (const auto& b : m["content"])
        if (b.is_object() && b.value("type", "") == "tool_use") uses.insert(b.value("id", ""));
    std::multiset<std::string> answers;
    if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_array()) {
      for (const auto& b : m["content"])
        if (b.is_object() && b.value("type", "") == "tool_result") answers.insert(b.value("tool_use_id", ""));
      // Results must answer the assistant message right before them.
      std::multiset<std::string> asked;
      if (i > 0 && transcript[i - 1].contains("content") && transcript[i - 1]["content"].is_array())
        for (const auto& b : transcript[i - 1]["content"])
          if (b.is_object() && b.value("type", "") == "tool_use") asked.insert(b.value("id", ""));
      if (!answers.empty() && answers != asked) return false;
    }
    if (!uses.empty()) {
      if (i + 1 >= transcript.size()) return false;
      std::multiset<std::string> next;
      const json& n = transcript[i + 1];
      if (n.contains("content") && n["content"].is_array())
        for (const auto& b : n["content"])
          if (b.is_object() && b.value("type", "") == "tool_result") next.insert(b.value("tool_use_id", ""));
      if (next != uses) return false;
    }
  }
  return true;
}

}  // namespace sivo::operator_::kernel
