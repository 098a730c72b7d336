#include "operator/tools/recall_tools.h"

#include <algorithm>

#include "core/text.h"
#include "db/memory/memory_search.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

std::string text_member(const json& object, const char* key, std::string fallback = {}) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::string run_recall_memory(db::Database* db, const Env& env, const Clock& clock, const RunContext& run,
                              const json& args, const std::filesystem::path& project, ToolNode& node) {
  const auto q = args.is_object() ? args.find("query") : args.end();
  const std::string query = q != args.end() && q->is_string() ? q->get<std::string>() : std::string();
  if (query.empty()) return "Error: query is required";
  std::string collected;
  if (db != nullptr) {
    RequestContext ctx;
    ctx.account_id = run.account_id;
    const db::MemoryAccess access{*db, &ctx, &env, &clock};
    if (auto hits = db::recall_operator_memories(access, "global", query)) {
      for (size_t i = 0; i < hits->size() && i < 5; ++i) {
        const json& hit = (*hits)[i];
        if (!hit.is_object()) continue;
        const std::string value = text_member(hit, "value");
        if (text::trim(value).empty()) continue;
        collected += "- [" + text_member(hit, "type", "memory") + ":" + text_member(hit, "key") + "] " +
                     text::utf8_prefix_chars(value, 240) + "\n";
      }
    }
  }
  if (!project.empty()) {
    const std::string map = node.repo_map(project, query, 3);
    if (!map.empty()) collected += map;
  }
  if (collected.empty()) {
    return "No stored memory or repo knowledge matches that query. If this needs outside knowledge, use "
           "web_search; "
           "otherwise proceed with the build.";
  }
  return "RECALLED (Sivo' own memory + repo knowledge):\n" + collected;
}

std::string run_session_brief(const RunContext& run) {
  std::string list;
  std::vector<std::string> listed;
  for (const auto& path : run.written_files.snapshot()) {
    if (std::find(listed.begin(), listed.end(), path) != listed.end()) continue;
    listed.push_back(path);
    list += (list.empty() ? "- " : "\n- ") + path;
  }
  if (list.empty()) list = "No files changed.";
  return "## Session Brief\n\n### Files Changed\n" + list + "\n\n### Status\nSession is in progress.";
}

}  // namespace sivo::operator_
