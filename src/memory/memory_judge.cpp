#include "memory/memory_judge.h"

#include <limits>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_sections.h"

namespace sivo::memory {

using nlohmann::json;

namespace {

std::optional<std::string> string_member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

MemoryLife read_life(const json& doc) {
  auto raw = string_member(doc, "life");
  if (!raw) return MemoryLife::unspecified;
  const std::string v = text::to_lower(text::trim(*raw));
  if (v == "forever" || v == "for_ever") return MemoryLife::forever;
  if (v == "until_superseded" || v == "until-superseded" || v == "untilsuperseded")
    return MemoryLife::until_superseded;
  if (v == "fades" || v == "fade") return MemoryLife::fades;
  return MemoryLife::unspecified;
}

std::optional<uint32_t> read_ttl_days(const json& doc) {
  auto it = doc.find("ttl_days");
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t n = it->get<uint64_t>();
    if (n == 0) return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
  }
  if (it->is_number_integer()) {
    const int64_t n = it->get<int64_t>();
    if (n <= 0) return std::nullopt;
    return static_cast<uint32_t>(std::min<int64_t>(n, std::numeric_limits<uint32_t>::max()));
  }
  return std::nullopt;
}

}  // namespace

std::string resolve_judged_scope(std::string_view source_scope, std::string_view judged_scope) {
  if (text::ascii_lower(text::trim(judged_scope)) == "general") return "general";
  return db::memory_scopes_with_general(source_scope).back();
}

std::optional<MemoryJudgment> parse_memory_judgment(std::string_view answer, std::string_view source_scope) {
  const size_t open = answer.find('{');
  const size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto doc = parse_json(answer.substr(open, close - open + 1));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto keep = doc->find("keep");
  if (keep == doc->end() || !keep->is_boolean()) return std::nullopt;
  MemoryJudgment j;
  j.keep = keep->get<bool>();
  if (auto scope = string_member(*doc, "scope")) j.scope = resolve_judged_scope(source_scope, *scope);
  j.section = string_member(*doc, "section");
  if (!j.keep) return j;
  if (auto t = string_member(*doc, "text"); t && !text::trim(*t).empty()) j.text = std::string(text::trim(*t));
  if (auto type = string_member(*doc, "type"); type && !text::trim(*type).empty())
    j.area = db::normalize_memory_type(*type);
  j.ttl_days = read_ttl_days(*doc);
  j.life = read_life(*doc);
  return j;
}

std::optional<std::string> memory_wheel_outline_line(const db::MemoryAccess& m, std::string_view scope) {
  auto wheel = db::load_memory_wheel(m, scope);
  if (!wheel || !wheel->contains("sections") || !(*wheel)["sections"].is_array()) return std::nullopt;
  std::vector<std::string> entries;
  for (const json& section : (*wheel)["sections"]) {
    auto name = string_member(section, "name");
    if (!name || name->empty()) continue;
    entries.push_back(*name);
    if (section.contains("subsections") && section["subsections"].is_array())
      for (const json& sub : section["subsections"])
        if (auto child = string_member(sub, "name")) entries.push_back(*name + "/" + *child);
  }
  if (entries.empty()) return std::nullopt;
  if (entries.size() > kOutlineEntries) entries.resize(kOutlineEntries);
  std::string line = "wheel " + std::string(scope) + ": ";
  for (size_t i = 0; i < entries.size(); ++i) line += (i ? ", " : "") + entries[i];
  return line;
}

std::string build_memory_judge_prompt(const db::MemoryAccess& m, std::string_view source_scope,
                                      std::string_view candidate) {
  const std::string agent = db::memory_scopes_with_general(source_scope).back();
  std::vector<std::string> lines;
  if (agent != "general")
    if (auto line = memory_wheel_outline_line(m, agent)) lines.push_back(*line);
  if (auto line = memory_wheel_outline_line(m, "general")) lines.push_back(*line);
  std::string outline;
  for (size_t i = 0; i < lines.size(); ++i) outline += (i ? "\n" : "") + lines[i];
  const std::string words = text::utf8_prefix_chars(text::collapse_white_space(candidate), kJudgePromptTextChars);
  return "agent: " + agent + "\n" + outline + "\nfile memory:\n" + words + "\n->";
}

std::optional<std::string> ask_memory_judge(const LibrarianServices& s, const std::string& prompt,
                                            uint32_t n_predict) {
  if (!s.ensure_judge) return std::nullopt;
  const std::optional<uint16_t> port = s.ensure_judge();
  if (!port) return std::nullopt;
  const json request = {
      {"prompt", prompt}, {"n_predict", n_predict}, {"temperature", 0}, {"stop", json::array({"\n"})}};
  auto answer = post_lane_completion(s, *port, request, s.judge_limit);
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  if (!answer->body.is_object() || !string_member(answer->body, "content")) return std::nullopt;
  return std::string(text::trim(answer->content()));
}

}  // namespace sivo::memory
