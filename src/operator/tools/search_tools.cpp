#include "operator/tools/search_tools.h"

#include <nlohmann/json.hpp>

#include "core/json_member.h"
#include "core/text.h"
#include "operator/text/tool_call_paths.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<int64_t> whole_arg(const json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), 1u << 30));
  const int64_t v = it->get<int64_t>();
  return v < 0 ? std::nullopt : std::optional<int64_t>(v);
}

std::string search_content(const json& args, const FileToolScope& scope, const Env& env) {
  ContentSearchRequest request = content_search_request(args);
  const std::string raw = trimmed_text_member(args, "path");
  const auto resolved = resolve_file_tool_path(scope, raw.empty() ? "." : raw);
  if (!resolved) return resolved.error().message;
  request.path = *resolved;
  try {
    return run_content_search(request, env);
  } catch (const std::exception& e) {
    return std::string("Search failed to run: ") + e.what();
  }
}

std::string glob_tool(const json& args, const FileToolScope& scope, const Clock& clock, const Env& env) {
  const std::string pattern = trimmed_text_member(args, "pattern");
  if (pattern.empty()) return "glob needs a pattern, for example **/*.test.ts";
  if (pattern.starts_with("!")) {
    return "'" + pattern +
           "' starts with '!', which means EXCLUDE rather than find. Drop the '!' and pass the names "
           "you want.";
  }
  const std::string raw = trimmed_text_member(args, "path");
  const auto base = resolve_file_tool_path(scope, raw.empty() ? "." : raw);
  if (!base) return base.error().message;
  std::error_code ec;
  if (!fs::is_directory(*base, ec))
    return "Cannot search " + base->string() + ": it is not a directory that exists.";
  FindFilesRequest request{*base, pattern, static_cast<size_t>(whole_arg(args, "limit").value_or(100))};
  FindFilesResult result;
  try {
    result = find_files(request, clock, env);
  } catch (const std::exception&) {
    result = FindFilesResult{};
    result.used_builtin_walk = true;
  }
  return render_find_files_result(result, pattern, base->string());
}

}  // namespace

bool is_search_tool(std::string_view name) { return name == "search_content" || name == "glob"; }

ContentSearchRequest content_search_request(const json& args) {
  ContentSearchRequest r;
  r.pattern = args.is_object() && args.contains("pattern") && args["pattern"].is_string()
                  ? args["pattern"].get<std::string>()
                  : std::string();
  if (const auto it = args.find("case_sensitive"); it != args.end() && it->is_boolean()) {
    r.case_mode = it->get<bool>() ? SearchCase::sensitive : SearchCase::insensitive;
  } else {
    const std::string c = trimmed_text_member(args, "case");
    if (c == "sensitive" || c == "exact" || c == "respect") r.case_mode = SearchCase::sensitive;
    if (c == "insensitive" || c == "ignore" || c == "any") r.case_mode = SearchCase::insensitive;
  }
  const std::string mode = trimmed_text_member(args, "mode");
  if (mode == "files" || mode == "files_with_matches" || mode == "names") r.mode = SearchMode::files;
  if (mode == "count" || mode == "counts") r.mode = SearchMode::count;
  if (const auto depth = whole_arg(args, "max_depth"))
    r.max_depth = static_cast<int>(std::min<int64_t>(*depth, 64));
  if (const std::string glob = trimmed_text_member(args, "glob"); !glob.empty()) r.glob = glob;
  r.context = static_cast<int>(std::min<int64_t>(whole_arg(args, "context").value_or(0), 20));
  if (const auto it = args.find("literal"); it != args.end() && it->is_boolean()) r.literal = it->get<bool>();
  return r;
}

std::string render_find_files_result(const FindFilesResult& result, std::string_view pattern,
                                     std::string_view base) {
  const std::string engine = result.used_builtin_walk ? "built-in walk" : "ripgrep";
  if (result.paths.empty()) {
    return "No file matching '" + std::string(pattern) + "' under " + std::string(base) +
           " - searched with " + engine + " (.gitignore respected, .git/node_modules/target skipped)." +
           (result.stopped_early
                ? " The search ran out of time or room before covering the whole tree, so this is "
                  "NOT proof the file is absent - try a narrower path."
                : " Check the spelling, or widen the pattern.");
  }
  const std::string suffix = result.paths.size() < result.total
                                 ? " - showing " + std::to_string(result.paths.size()) +
                                       " of them, ask for a bigger limit or a narrower pattern for the rest"
                                 : std::string();
  std::string out = std::to_string(result.total) + " file(s) matching '" + std::string(pattern) + "' under " +
                    std::string(base) + ", most recently changed first" + suffix + ":";
  for (const auto& p : result.paths) out += "\n" + p;
  if (result.stopped_early) {
    out +=
        result.used_builtin_walk
            ? "\n[the walk stopped after " + std::to_string(result.folders_scanned) +
                  " directories or 5000 matches, so there may be more]"
            : std::string(
                  "\n[more than 5000 files matched, so 'most recent' is taken from the first 5000 - narrow "
                  "the pattern for an exact answer]");
  }
  return out;
}

std::string run_search_tool(std::string_view name, const json& args, const FileToolScope& scope,
                            const Clock& clock, const Env& env) {
  if (name == "search_content") return search_content(args, scope, env);
  return glob_tool(args, scope, clock, env);
}

}  // namespace sivo::operator_
