// Reply hygiene and tool-result pairing.
#include "providers/msg_sanitize.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "core/log.h"
#include "core/text_scan.h"
#include "providers/json_repair.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string quoted_id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += ids[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

size_t floor_char_boundary(std::string_view text, size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && is_continuation(static_cast<unsigned char>(text[index]))) --index;
  return index;
}

size_t ceil_char_boundary(std::string_view text, size_t index) {
  if (index >= text.size()) return text.size();
  while (index < text.size() && is_continuation(static_cast<unsigned char>(text[index]))) ++index;
  return index;
}

std::string remove_think_blocks(std::string_view reply) {
  std::string out;
  size_t i = 0;
  while (i < reply.size()) {
    const size_t open = reply.find("<think>", i);
    if (open == std::string_view::npos) {
      out.append(reply.substr(i));
      break;
    }
    out.append(reply.substr(i, open - i));
    const size_t close = reply.find("</think>", open + 7);
    if (close == std::string_view::npos) break;
    i = close + 8;
  }
  return clean_channel_tokens(out);
}

std::string clean_channel_tokens(std::string_view text) {
  if (text.find("<|") == std::string_view::npos) return std::string(text);

  std::string calls;
  static constexpr std::string_view kMarker = "to=functions.";
  for (size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker, at + 1)) {
    size_t end = at + kMarker.size();
    while (end < text.size() && is_name_char(text[end])) ++end;
    const std::string name(text.substr(at + kMarker.size(), end - at - kMarker.size()));
    if (name.empty()) continue;
    json args = json::object();
    // The arguments follow the next message token (a "<|constrain|>" hint may stand between).
    if (const size_t message = text.find("<|message|>", end); message != std::string_view::npos) {
      const size_t body = message + 11;
      size_t stop = text.size();
      for (std::string_view token : {"<|call|>", "<|end|>", "<|return|>", "<|channel|>", "<|start|>"}) {
        const size_t p = text.find(token, body);
        if (p != std::string_view::npos && p < stop) stop = p;
      }
      const std::string raw = text::trimmed(text.substr(body, stop - body));
      if (!raw.empty()) {
        if (auto parsed = parse_strict_json(raw)) {
          args = std::move(*parsed);
        } else {
          args = json{{"raw_arguments", raw}};
        }
      }
    }
    calls += "<tool_call>";
    calls += dump_json(json{{"args", args}, {"name", name}});
    calls += "</tool_call>\n";
  }
  calls = text::trimmed(calls);

  std::string cleaned(text);
  while (true) {
    const size_t ch = cleaned.find("<|channel|>");
    if (ch == std::string::npos) break;
    const size_t msg = cleaned.find("<|message|>", ch + 11);
    if (msg == std::string::npos) break;
    cleaned = cleaned.substr(0, ch) + std::string(1, ' ') + cleaned.substr(msg + 11);
  }
  for (std::string_view token :
       {"<|start|>", "<|end|>", "<|return|>", "<|call|>", "<|channel|>", "<|constrain|>", "<|message|>"}) {
    cleaned = text::replace_all(cleaned, token, " ");
  }
  if (calls.empty()) return cleaned;
  if (!text::is_blank(cleaned)) cleaned += '\n';
  cleaned += calls;
  return cleaned;
}

ToolResultRepair normalize_tool_result_blocks(const std::vector<std::string>& tool_use_ids,
                                              std::vector<json> result_blocks) {
  ToolResultRepair repair;
  std::vector<json> summaries;
  std::map<std::string, json> kept;
  for (size_t i = 0; i < result_blocks.size(); ++i) {
    json& block = result_blocks[i];
    const json* type = block.is_object() && block.contains("type") ? &block["type"] : nullptr;
    const json* id = block.is_object() && block.contains("tool_use_id") ? &block["tool_use_id"] : nullptr;
    summaries.push_back(json{
        {"index", i}, {"type", type ? *type : json(nullptr)}, {"tool_use_id", id ? *id : json(nullptr)}});
    if (id && id->is_string() && !kept.contains(id->get<std::string>())) {
      const std::string key = id->get<std::string>();
      kept.emplace(key, std::move(block));
    }
  }
  std::set<std::string> seen;
  for (const std::string& id : tool_use_ids) {
    if (!seen.insert(id).second) {
      repair.duplicate_tool_use_ids.push_back(id);
      continue;
    }
    auto it = kept.find(id);
    if (it != kept.end()) {
      repair.results.push_back(std::move(it->second));
      kept.erase(it);
    } else {
      repair.results.push_back(make_tool_result_block(id, kMissingToolResultText, true));
      repair.missing_tool_result_ids.push_back(id);
    }
  }
  for (auto& [id, block] : kept) repair.orphan_tool_result_ids.push_back(id);

  if (!repair.missing_tool_result_ids.empty() || !repair.duplicate_tool_use_ids.empty() ||
      !repair.orphan_tool_result_ids.empty()) {
    repair.raw_tool_result_blocks = std::move(summaries);
    log::err(
        fmt::format("[agent_kernel][WARN] tool_result bijection repaired: {} tool_uses -> {} results; "
                    "stubbed {} missing {}; "
                    "dropped {} orphan {}; deduped {} duplicate {}",
                    tool_use_ids.size(), repair.results.size(), repair.missing_tool_result_ids.size(),
                    quoted_id_list(repair.missing_tool_result_ids), repair.orphan_tool_result_ids.size(),
                    quoted_id_list(repair.orphan_tool_result_ids), repair.duplicate_tool_use_ids.size(),
                    quoted_id_list(repair.duplicate_tool_use_ids)));
  }
  return repair;
}

json make_tool_result_block(std::string_view tool_use_id, std::string_view text, bool is_error) {
  json block{{"type", "tool_result"},
             {"tool_use_id", std::string(tool_use_id)},
             {"content", truncate_feedback_middle(text, 6000)}};
  if (is_error) block["is_error"] = true;
  return block;
}

std::string truncate_feedback_middle(std::string_view text, size_t limit) {
  const size_t len = text.size();
  if (len <= limit) return std::string(text);
  const size_t head_budget = limit * 2 / 3;
  const size_t head_len = floor_char_boundary(text, std::min(head_budget, len));
  const long tail_budget_signed = static_cast<long>(limit) - static_cast<long>(head_budget) - 160;
  const size_t tail_budget = tail_budget_signed < 0 ? 0 : static_cast<size_t>(tail_budget_signed);
  const size_t tail_start = tail_budget > len ? 0 : ceil_char_boundary(text, len - tail_budget);
  const size_t tail_len = len - tail_start;
  const size_t omitted = len > head_len + tail_len ? len - head_len - tail_len : 0;
  return fmt::format(
      "{}\n\n[feedback truncated: showing first {} chars and last {} chars of {} chars; {} chars "
      "omitted]\n\n{}",
      text.substr(0, head_len), head_len, tail_len, len, omitted, text.substr(tail_start));
}

}  // namespace sivo::providers
