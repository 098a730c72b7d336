#include "tools/stream_tool_calls.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "providers/json_repair.h"

namespace sivo::tools {

using providers::repair_model_json;
namespace {

using nlohmann::json;

constexpr size_t kRepeatWindow = 1200;
constexpr size_t kMinPeriod = 8;
constexpr size_t kMaxPeriod = 200;
constexpr size_t kMinUnitChars = 4;

const json* string_at(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!value.contains(p)) return nullptr;
  const json& v = value.at(p);
  return v.is_string() ? &v : nullptr;
}

// Start offsets of the characters of valid UTF-8 text, plus its end.
std::vector<size_t> char_offsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(s.size());
  return out;
}

}  // namespace

void accumulate_tool_call_deltas(const json& event, std::vector<PartialToolCall>& calls) {
  const json::json_pointer path("/choices/0/delta/tool_calls");
  if (!event.is_object() || !event.contains(path)) return;
  const json& deltas = event.at(path);
  if (!deltas.is_array()) return;
  for (size_t position = 0; position < deltas.size(); ++position) {
    const json& delta = deltas[position];
    if (!delta.is_object()) continue;
    size_t index = position;
    // Non-negative whole numbers only; a negative or fractional index falls back to the position.
    if (auto it = delta.find("index");
        it != delta.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
      index = it->get<size_t>();
    }
    if (index >= kMaxStreamedToolCalls) continue;
    if (calls.size() <= index) calls.resize(index + 1);
    PartialToolCall& call = calls[index];
    if (const json* id = string_at(delta, "/id"); id && !id->get_ref<const std::string&>().empty()) {
      call.id = id->get<std::string>();
    }
    if (const json* name = string_at(delta, "/function/name");
        name && !name->get_ref<const std::string&>().empty()) {
      call.name = name->get<std::string>();
    }
    if (const json* args = string_at(delta, "/function/arguments")) {
      call.arguments += args->get_ref<const std::string&>();
    }
  }
}

void rejoin_split_tool_call(std::vector<PartialToolCall>& calls, std::string& content) {
  if (text::trim(content).empty()) return;
  for (auto& call : calls) {
    if (call.name.empty() || call.arguments.empty() || parse_json(call.arguments)) continue;
    const std::string joined(text::trim(call.arguments + content));
    std::optional<json> value;
    if (auto parsed = parse_json(joined)) {
      value = std::move(*parsed);
    } else {
      value = repair_model_json(joined);
    }
    if (!value || !value->is_object()) continue;
    log::out(
        fmt::format("[OperatorStream] tool call '{}' arrived split: {} bytes as arguments + {} bytes as "
                    "content; rejoined",
                    call.name, call.arguments.size(), content.size()));
    call.arguments = dump_json(*value);
    content.clear();
    return;
  }
}

bool looks_like_complete_json(std::string_view text) {
  // Only the trailing white space goes (Unicode white space, as in every trim here); what leads
  // stays for the parser to judge.
  const std::string_view trimmed = text::trim(text);
  const size_t end = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size();
  const std::string_view body = text.substr(0, end);
  return body.ends_with('}') && parse_json(body).has_value();
}

bool output_is_repeating(std::string_view text) {
  // Only the last characters are looked at, so the check costs the same however long the reply has
  // grown: a character is at most four bytes, and three more bytes keep a character cut at the
  // slice's start (which reads as replacement characters) out of the window.
  constexpr size_t kTailBytes = kRepeatWindow * 4 + 3;
  const std::string_view tail = text.size() > kTailBytes ? text.substr(text.size() - kTailBytes) : text;
  // Ill-formed bytes count as one character each after replacement; valid text is unchanged.
  const std::string valid = text::is_valid_utf8(tail) ? std::string() : text::lossy_utf8(tail);
  const std::string_view s = valid.empty() ? tail : std::string_view(valid);
  const std::vector<size_t> offsets = char_offsets(s);
  const size_t chars = offsets.size() - 1;
  if (chars < kRepeatWindow) return false;
  const size_t first = chars - kRepeatWindow;
  // The window's characters as byte ranges; comparing ranges avoids decoding code points.
  auto same = [&](size_t a, size_t b) {
    const size_t la = offsets[first + a + 1] - offsets[first + a];
    const size_t lb = offsets[first + b + 1] - offsets[first + b];
    return la == lb && s.compare(offsets[first + a], la, s, offsets[first + b], lb) == 0;
  };
  for (size_t period = kMinPeriod; period <= kMaxPeriod; ++period) {
    bool repeats = true;
    for (size_t i = 0; i + period < kRepeatWindow && repeats; ++i) repeats = same(i, i + period);
    if (!repeats) continue;
    const std::string_view unit = s.substr(offsets[first], offsets[first + period] - offsets[first]);
    if (text::char_count(text::trim(unit)) >= kMinUnitChars) return true;
  }
  return false;
}

std::string runaway_reason_text(const RunawayReason& reason) {
  switch (reason.kind) {
    case RunawayKind::repetition:
      return "the output began repeating itself";
    case RunawayKind::kept_going_after_tool_call:
      return "it kept going after its tool call had closed";
    case RunawayKind::output_budget_passed:
      return fmt::format("it passed this turn's output budget of {} characters", reason.budget_chars);
  }
  return {};
}

bool is_core_operator_tool(const json& tool) {
  static constexpr std::array<std::string_view, 9> kCore = {"write_file",     "read_file",   "str_replace",
                                                            "edit_file",      "list_files",  "search_content",
                                                            "run_and_verify", "tool_search", "task_complete"};
  if (!tool.is_object()) return false;
  const json* name = string_at(tool, "/function/name");
  if (!name) name = string_at(tool, "/name");
  if (!name) return false;
  const auto& n = name->get_ref<const std::string&>();
  for (auto core : kCore) {
    if (n == core) return true;
  }
  return false;
}

}  // namespace sivo::tools
