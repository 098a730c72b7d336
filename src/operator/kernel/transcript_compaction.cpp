#include "operator/kernel/transcript_compaction.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "context/cascade_compress.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

constexpr std::string_view kDirective = "[User directive]";
constexpr std::string_view kGoalPin = "[Goal pin]";
constexpr std::string_view kNoneCaptured = "- none captured";
constexpr std::string_view kContractMarkers[] = {"__sivoState", "__sivoActions", "__sivoSelfTest",
                                                 "BEHAVIOR CONTRACT", "require_behavior_contract"};

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
std::string rendered_list(const std::vector<std::string>& items) {
  if (items.empty()) return std::string(kNoneCaptured);
  return "- " + join_texts(items, "\n- ");
}

bool block_has_type(const json& message, std::string_view type) {
  if (!message.is_object()) return false;
  auto it = message.find("content");
  if (it == message.end() || !it->is_array()) return false;
  for (const auto& block : *it)
    if (block.is_object() && block.value("type", "") == type) return true;
  return false;
}

// A message answering a call: a block list with a tool_result block, or an OpenAI-wire "tool"
// message.
bool holds_tool_result(const json& message) {
  return block_has_type(message, "tool_result") ||
         (message.is_object() && message.contains("role") && message["role"] == "tool");
}

// The calls of an OpenAI-wire assistant message ("tool_calls").
const json* wire_tool_calls(const json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("tool_calls");
  return it != message.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

// The text of a tool_result block: its content text, or the text values of its block list.
std::string tool_result_text(const json& block) {
  auto it = block.find("content");
  if (it == block.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return {};
  std::vector<std::string> parts;
  for (const auto& inner : *it)
    if (inner.is_object() && inner.contains("text") && inner["text"].is_string())
      parts.push_back(inner["text"].get<std::string>());
  return join_texts(parts, "\n");
}

// What the note's sections read of a message: its text and, in a block list, each call's tool name
// and path and each result's text (the kernel's results and calls live in such blocks, and the
// note would otherwise miss the errors, reads and tools they carry).
std::string note_text(const json& message) {
  std::string text = message_text(message);
  if (!message.is_object()) return text;
  if (const json* calls = wire_tool_calls(message)) {
    for (const auto& call : *calls) {
      if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
      const json& function = call["function"];
      json shown = json::object();
      shown["name"] = function.value("name", "");
      if (function.contains("arguments") && function["arguments"].is_string()) {
        const json args = parse_json_or_discarded(function["arguments"].get<std::string>());
        if (args.is_object() && args.contains("path") && args["path"].is_string())
          shown["path"] = args["path"];
      }
      if (!text.empty()) text += "\n";
      text += dump_json(shown);
    }
  }
  auto it = message.find("content");
  if (it == message.end() || !it->is_array()) return text;
  for (const auto& block : *it) {
    if (!block.is_object()) continue;
    const std::string type = block.value("type", "");
    std::string extra;
    if (type == "tool_use") {
      json call = json::object();
      call["name"] = block.value("name", "");
      auto input = block.find("input");
      if (input != block.end() && input->is_object() && input->contains("path") &&
          (*input)["path"].is_string())
        call["path"] = (*input)["path"];
      extra = dump_json(call);
    } else if (type == "tool_result") {
      extra = tool_result_text(block);
    }
    if (extra.empty()) continue;
    if (!text.empty()) text += "\n";
    text += extra;
  }
  return text;
}

std::vector<std::string> message_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : text::split_lines(text)) lines.emplace_back(line);
  return lines;
}

std::vector<std::string> directives(const json& transcript) {
  std::vector<std::string> found;
  auto add = [&found](std::string value) {
    if (std::ranges::find(found, value) == found.end()) found.push_back(std::move(value));
  };
  for (const auto& message : transcript) {
    const std::string full = message_text(message);
    const std::string_view text = text::trim(full);
    if (starts_with(text, kDirective)) {
      add(text::collapse_white_space(text.substr(kDirective.size())));
    } else if (starts_with(text, "USER UPDATE while you work")) {
      add(text::collapse_white_space(text));
    } else if (starts_with(text, "[Context compacted:")) {
      for (auto raw : text::split_lines(text)) {
        std::string_view line = text::trim(raw);
        if (starts_with(line, "- ")) line.remove_prefix(2);
        if (starts_with(line, kDirective)) add(std::string(text::trim(line.substr(kDirective.size()))));
      }
    }
  }
  return found;
}

std::vector<std::string> behavior_contracts(const json& transcript) {
  std::vector<std::string> found;
  for (const auto& message : transcript) {
    const std::string text = note_text(message);
    bool any = false;
    for (auto marker : kContractMarkers) any = any || contains(text, marker);
    if (!any) continue;
    const std::vector<std::string> lines = message_lines(text);
    size_t at = 0;
    for (; at < lines.size(); ++at) {
      bool hit = false;
      for (auto marker : kContractMarkers) hit = hit || contains(lines[at], marker);
      if (hit) break;
    }
    if (at == lines.size()) continue;
    const size_t from = at >= 2 ? at - 2 : 0;
    const size_t to = std::min(lines.size() - 1, at + 4);
    std::vector<std::string> window(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                    lines.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    found.push_back(clip_with_ellipsis(join_texts(window, "\n"), 900));
  }
  return last_distinct_lines(found, 5);
}

bool is_token_split(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == '(' || c == ')' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

std::vector<std::string> open_files(const json& transcript) {
  std::set<std::string> paths;
  for (const auto& message : transcript) {
    const std::string text = note_text(message);
    if (!contains(text, "read_file") && !contains(text, "\"path\"") &&
        !contains(text, "Current file content"))
      continue;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_token_split(text[i])) ++i;
      size_t j = i;
      while (j < text.size() && !is_token_split(text[j])) ++j;
      std::string_view token(text.data() + i, j - i);
      auto strip = [](char c) { return c == ':' || c == ';' || c == '`'; };
      while (!token.empty() && strip(token.front())) token.remove_prefix(1);
      while (!token.empty() && strip(token.back())) token.remove_suffix(1);
      if (looks_like_file_path(token)) paths.emplace(token);
      i = j;
    }
  }
  std::vector<std::string> sorted(paths.begin(), paths.end());
  if (sorted.size() > 12) sorted.erase(sorted.begin(), sorted.end() - 12);
  return sorted;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Every tool use id answered by a result and every result naming a use; compared with the
// transcript before, so a compaction never leaves a call without the result it had or a result
// without its call.
bool calls_stay_paired(const json& before, const json& after) {
  auto ids = [](const json& messages, std::string_view type, const char* key) {
    std::set<std::string> out;
    for (const auto& message : messages) {
      if (!message.is_object()) continue;
      // The OpenAI wire: calls in "tool_calls", answers as "tool" messages naming "tool_call_id".
      if (type == "tool_use") {
        if (const json* calls = wire_tool_calls(message))
          for (const auto& call : *calls)
            if (call.is_object() && call.contains("id") && call["id"].is_string())
              out.insert(call["id"].get<std::string>());
      } else if (message.value("role", "") == "tool" && message.contains("tool_call_id") &&
                 message["tool_call_id"].is_string()) {
        out.insert(message["tool_call_id"].get<std::string>());
      }
      if (!message.contains("content") || !message["content"].is_array()) continue;
      for (const auto& block : message["content"])
        if (block.is_object() && block.value("type", "") == type && block.contains(key) &&
            block[key].is_string())
          out.insert(block[key].get<std::string>());
    }
    return out;
  };
  const auto uses_before = ids(before, "tool_use", "id");
  const auto uses_after = ids(after, "tool_use", "id");
  const auto results_after = ids(after, "tool_result", "tool_use_id");
  const auto results_before = ids(before, "tool_result", "tool_use_id");
  for (const auto& id : results_after)
    if (uses_before.contains(id) && !uses_after.contains(id)) return false;
  for (const auto& id : uses_after)
    if (results_before.contains(id) && !results_after.contains(id)) return false;
  return true;
}

// The note the condensed span becomes: the plan, the person's live directives, the files changed,
// then (cut to the budget's room) the behaviour contracts, recent errors, files read and a digest
// of the older actions between `head` and `tail_from`.
std::string compaction_note(const json& messages, size_t head, size_t tail_from, std::string_view goal_pin,
                            const std::vector<std::string>& changed_files, uint64_t budget) {
  const std::string first_part =
      "[Context compacted: reason=threshold; " + std::to_string(tail_from - head) +
      " older message(s) condensed deterministically.]\nKeep this note as live state. Do not re-read or "
      "recreate files unless needed.\n\n## Plan\n" +
      std::string(goal_pin) + "\n\n## Live User Updates (DIRECTIVES — still binding)\n" +
      [&] {
        const auto found = directives(messages);
        if (found.empty()) return std::string(kNoneCaptured);
        std::vector<std::string> lines;
        for (const auto& d : found) lines.push_back("- " + std::string(kDirective) + " " + d);
        return join_texts(lines, "\n");
      }() +
      "\n\n## Mutation Ledger / Files Changed\n- " +
      (changed_files.empty() ? std::string("none yet") : join_texts(changed_files, "\n- ")) + "\n\n";
  std::string second_part =
      "## Behavior Contract / Runtime Contract\n" + rendered_list(behavior_contracts(messages)) +
      "\n\n## Recent Errors / Failed Checks\n" + rendered_list(recent_error_lines(messages)) +
      "\n\n## Open / Recently Read Files\n" + rendered_list(open_files(messages)) +
      "\n\n## Older Decisions / Tool Digest\n" +
      rendered_list(recent_action_lines(messages, head, tail_from)) +
      "\n\nContinue from the recent tail messages after this note. Preserve the listed "
      "contracts and fix the latest concrete failure first.";

  const uint64_t budget32 = std::min<uint64_t>(budget, std::numeric_limits<uint32_t>::max());
  const uint64_t room_all = std::clamp<uint64_t>(budget32 / 4, 4000, 14000);
  const uint64_t room = room_all > first_part.size() ? room_all - first_part.size() : 0;
  if (second_part.size() > room && second_part.size() >= 801) {
    const uint64_t p = std::max<uint64_t>(room, 800);
    const uint64_t head_bytes = p * 3 / 5;
    const uint64_t tail_bytes = p > head_bytes + 80 ? p - head_bytes - 80 : 0;
    std::string head_text = text::utf8_safe_cut_bytes(second_part, head_bytes);
    size_t tail_start = second_part.size() > tail_bytes ? second_part.size() - tail_bytes : 0;
    while (tail_start < second_part.size() &&
           (static_cast<unsigned char>(second_part[tail_start]) & 0xC0) == 0x80)
      ++tail_start;
    second_part = head_text + "\n\n[... compaction note truncated deterministically to fit budget ...]\n\n" +
                  second_part.substr(tail_start);
  }
  return first_part + second_part;
}

}  // namespace

std::string message_text(const json& message) {
  if (!message.is_object()) return {};
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::vector<std::string> parts;
    for (const auto& block : *it)
      if (block.is_object() && block.contains("text") && block["text"].is_string())
        parts.push_back(block["text"].get<std::string>());
    return join_texts(parts, "\n");
  }
  return dump_json(*it);
}

uint64_t transcript_json_chars(const json& messages) {
  uint64_t total = 0;
  if (!messages.is_array()) return 0;
  for (const auto& message : messages) total += dump_json(message).size();
  return total;
}

bool is_tool_use_message(const json& message) {
  return block_has_type(message, "tool_use") || wire_tool_calls(message) != nullptr;
}

uint32_t estimate_tokens_from_chars(uint64_t chars) {
  // chars / 3.5 rounded up, in whole numbers: ceil(2 * chars / 7).
  if (chars > std::numeric_limits<uint64_t>::max() / 2) return std::numeric_limits<uint32_t>::max();
  const uint64_t tokens = (chars * 2 + 6) / 7;
  return tokens > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                       : static_cast<uint32_t>(tokens);
}

std::string clip_with_ellipsis(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return text::utf8_safe_cut_bytes(text, limit == 0 ? 0 : limit - 1) + "…";
}

std::vector<std::string> last_distinct_lines(const std::vector<std::string>& list, size_t n) {
  std::vector<std::string> taken;
  for (auto it = list.rbegin(); it != list.rend() && taken.size() < n; ++it) {
    if (text::trim(*it).empty()) continue;
    if (std::ranges::find(taken, *it) != taken.end()) continue;
    taken.push_back(*it);
  }
  std::ranges::reverse(taken);
  return taken;
}

std::vector<std::string> recent_error_lines(const json& messages) {
  static constexpr std::string_view kWords[] = {"error",          "failed",    "fail:", "typeerror",
                                                "referenceerror", "traceback", "panic"};
  std::vector<std::string> lines;
  if (!messages.is_array()) return lines;
  for (const auto& message : messages) {
    const std::string text = note_text(message);
    for (auto line : text::split_lines(text)) {
      const std::string lower = text::ascii_lower(line);
      bool hit = contains(line, "\u2717");
      for (auto word : kWords) hit = hit || contains(lower, word);
      if (hit) lines.push_back(clip_with_ellipsis(text::trim(line), 500));
    }
  }
  return last_distinct_lines(lines, 8);
}

std::vector<std::string> recent_action_lines(const json& messages, size_t begin, size_t end) {
  static constexpr std::string_view kMarkers[] = {"\"tool\":\"", "\"name\":\"", "[", "<tool_call>"};
  static constexpr std::string_view kActionWords[] = {"verified", "wrote",    "edited", "render",
                                                      "behavior", "decision", "next"};
  std::vector<std::string> entries;
  if (!messages.is_array()) return entries;
  end = std::min(end, messages.size());
  for (size_t index = begin; index < end; ++index) {
    const json& message = messages[index];
    std::string role = "message";
    if (message.is_object() && message.contains("role") && message["role"].is_string())
      role = message["role"].get<std::string>();
    const std::string text = note_text(message);
    std::set<std::string> names;
    for (auto marker : kMarkers) {
      for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        size_t from = at + marker.size(), to = from;
        while (to < text.size() && is_name_char(text[to])) ++to;
        if (to > from && to - from <= 40) names.insert(text.substr(from, to - from));
      }
    }
    std::vector<std::string> parts;
    if (!names.empty()) {
      std::vector<std::string> first(names.begin(), names.end());
      if (first.size() > 8) first.resize(8);
      parts.push_back("tools: " + join_texts(first, ", "));
    }
    for (auto line : text::split_lines(text)) {
      const std::string lower = text::ascii_lower(line);
      bool hit = false;
      for (auto word : kActionWords) hit = hit || contains(lower, word);
      if (hit) {
        parts.push_back(clip_with_ellipsis(text::trim(line), 260));
        break;
      }
    }
    if (!parts.empty()) entries.push_back(role + ": " + join_texts(parts, "; "));
  }
  return last_distinct_lines(entries, 10);
}

std::string compact_json_args_text(std::string_view tool, const json& arguments, std::string_view result) {
  std::string args;
  if (arguments.is_null()) {
  } else if (arguments.is_string()) {
    args = arguments.get<std::string>();
  } else {
    // Objects serialise with their keys in ascending order (the library keeps them sorted).
    args = dump_json(arguments);
  }
  std::ranges::replace(args, '\n', ' ');
  args = text::utf8_prefix_chars(args, 60);
  const std::string words = text::utf8_prefix_chars(single_spaced(result), 80);
  return std::string(tool) + "(" + args + ") -> " + (words.empty() ? std::string("ok") : words);
}

bool looks_like_file_path(std::string_view token) {
  if (token.size() < 3 || token.starts_with("http://") || token.starts_with("https://")) return false;
  const size_t slash = token.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? token : token.substr(slash + 1);
  const bool has_dot = contains(last, ".");
  if (!has_dot) return false;
  return token.starts_with("/") || token.starts_with("./") || token.starts_with("../") ||
         slash != std::string_view::npos;
}

uint64_t compaction_char_budget(const Env& env, const CompactionBudgetSource& source) {
  if (auto fixed = env::whole_number(env, "SIVO_OPERATOR_COMPACTION_MAX_CHARS"))
    return std::clamp<uint64_t>(*fixed, 24000, 160000);
  for (std::string_view name : {"SIVO_OPERATOR_CONTEXT_WINDOW", "SIVO_OPERATOR_NUM_CTX", "SIVO_NUM_CTX"}) {
    auto value = env::whole_number(env, name);
    if (!value) continue;
    const uint64_t window = std::min<uint64_t>(*value, std::numeric_limits<uint32_t>::max());
    const uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(3 * window, 32000), 160000);
    return window == 0 ? limit : std::min(limit, window * 7 / 2);
  }
  const uint64_t lane = source.lane_context_length;
  switch (source.mode) {
    case CompactionContextMode::maximum:
      if (lane == 0) return 160000;
      return std::min<uint64_t>(std::min(std::max<uint64_t>(3 * lane, 48000), lane * 7 / 2), 900000);
    case CompactionContextMode::manual:
      if (source.manual_chars > 0)
        return std::min<uint64_t>(std::max<uint64_t>(source.manual_chars, 24000), 900000);
      [[fallthrough]];
    case CompactionContextMode::automatic:
      break;
  }
  if (lane == 0) return 30000;
  return std::min<uint64_t>(std::min(std::max<uint64_t>(3 * lane, 30000), lane * 7 / 2), 600000);
}

CompactionResult compact_transcript(json& transcript, std::string_view goal_pin,
                                    const std::vector<std::string>& changed_files,
                                    std::optional<ContextPressure> pressure, const Env& env,
                                    const CompactionBudgetSource& source, CompactionMemory& memory) {
  CompactionResult result;
  if (!transcript.is_array()) return result;
  const uint64_t total = transcript_json_chars(transcript);
  result.chars_before = result.chars_after = total;
  result.estimated_tokens_before = result.estimated_tokens_after =
      pressure ? pressure->estimated_tokens : estimate_tokens_from_chars(total);
  const uint64_t budget = compaction_char_budget(env, source);
  const size_t count = transcript.size();
  if (!(total > budget || pressure) || count <= 8) return result;

  const uint64_t last = memory.load();
  if (last != 0) {
    if (total < last / 2) {
      memory.store(0);
    } else {
      const uint64_t threshold = last > std::numeric_limits<uint64_t>::max() / 112
                                     ? std::numeric_limits<uint64_t>::max() / 100
                                     : last * 112 / 100;
      if (total < threshold) return result;
    }
  }

  // The shrinker with this policy, one middle fold: the system prompt and the first request stay
  // (only the prompt when a call follows it at once), the last five messages stay with a result
  // never parted from its call, and the span between becomes the note.
  size_t condensed = 0;
  const context::MiddleFold fold{
      .head = [](const context::MessageList& m) -> size_t { return is_tool_use_message(m[1]) ? 1 : 2; },
      .keep_last = 5,
      .answers_a_call = holds_tool_result,
      .note = [&](const context::MessageList&, size_t head, size_t tail_from) {
        condensed = tail_from - head;
        // The list folded is a copy of the transcript: the note reads the transcript itself.
        return json{{"role", "user"},
                    {"content", compaction_note(transcript, head, tail_from, goal_pin, changed_files, budget)}};
      }};
  // The trigger is decided above (the budget, the pressure, the last compaction): the fold runs
  // whatever the ratio.
  const context::ShrinkPolicy policy{.stages = {{context::ShrinkStep::fold_middle, 0.0f}},
                                     .reply_cut = {},
                                     .middle_fold = fold,
                                     .remeasure = false};
  context::MessageList folded = transcript.get<context::MessageList>();
  (void)context::shrink_messages(folded, policy, [] { return 1.0f; });
  if (condensed == 0) return result;
  json next = json::array();
  for (json& message : folded) next.push_back(std::move(message));

  const std::string_view pin = text::trim(goal_pin);
  if (!pin.empty()) {
    json kept = json::array();
    for (auto& message : next)
      if (!text::trim(message_text(message)).starts_with(kGoalPin)) kept.push_back(std::move(message));
    next = std::move(kept);
    if (next.empty() || !is_tool_use_message(next.back())) {
      next.push_back(
          {{"role", "user"},
           {"content", std::string(kGoalPin) + " The task remains: " + text::utf8_prefix_chars(pin, 400) +
                           "\nHonor the Behavior Contract and Mutation Ledger in the compaction note "
                           "above; finish THIS goal — do not drift to a different artifact."}});
    }
  }

  const uint64_t after = transcript_json_chars(next);
  if (after >= total || !calls_stay_paired(transcript, next)) return result;
  transcript = std::move(next);
  memory.store(after);
  result.compacted = true;
  result.chars_after = after;
  result.messages_condensed = condensed;
  result.estimated_tokens_after = estimate_tokens_from_chars(after);
  return result;
}

CompactionResult maybe_compact_transcript(json& transcript, std::string_view goal_pin,
                                          const std::vector<std::string>& changed_files,
                                          uint32_t estimated_tokens, uint32_t context_window, const Env& env,
                                          const CompactionBudgetSource& source, CompactionMemory& memory) {
  std::optional<ContextPressure> pressure;
  if (context_window != 0) {
    const uint64_t scaled =
        std::min<uint64_t>(uint64_t{estimated_tokens} * 100, std::numeric_limits<uint32_t>::max());
    if (scaled / context_window >= 82) pressure = ContextPressure{estimated_tokens, context_window};
  }
  return compact_transcript(transcript, goal_pin, changed_files, pressure, env, source, memory);
}

}  // namespace sivo::operator_::kernel
