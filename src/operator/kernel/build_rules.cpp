#include "operator/kernel/build_rules.h"

#include <fstream>
#include <sstream>

#include "core/text.h"
#include "operator/tools/artifact_paths.h"
#include "operator/tools/edit_text.h"

namespace sivo::operator_::kernel {

namespace fs = std::filesystem;

namespace {

bool changes_files(std::string_view tool) {
  return tool == "write_file" || tool == "str_replace" || tool == "replace_lines" ||
         tool == "insert_after_line" || tool == "delete_lines";
}

}  // namespace

BuildRuleOutcome apply_page_build_rules(ToolCall& call, const std::optional<fs::path>& page) {
  if (!page || !is_html_path(page->string()) || !changes_files(call.name) || !call.args.is_object())
    return {};
  std::optional<std::string> given;
  if (call.args.contains("path") && call.args["path"].is_string())
    given = call.args["path"].get<std::string>();
  if (given) {
    const fs::path p(text::trim(*given));
    const fs::path folder = page->parent_path();
    if (p.is_absolute() && path_within_folder(folder, p))
      given = absolute_path_of(p).lexically_relative(absolute_path_of(folder)).generic_string();
  }
  Result<ResolvedArtifactPath> resolved = resolve_artifact_path(*page, given);
  if (!resolved) return {.refusal = resolved.error().message};
  call.args["path"] = resolved->full.string();
  if (call.name != "str_replace" || absolute_path_of(resolved->full) != absolute_path_of(*page)) return {};
  const std::string old_string = call.args.value("old_string", std::string());
  const std::string new_string = call.args.value("new_string", std::string());
  std::ifstream in(resolved->full, std::ios::binary);
  if (!in || old_string.empty()) return {};
  std::ostringstream read;
  read << in.rdbuf();
  const std::string current = read.str();
  const StrReplaceOutcome outcome = apply_str_replace(current, old_string, new_string, resolved->relative);
  if (!outcome.text || outcome.match_kind != "whitespace-flexible-unique") return {};
  if (auto refusal =
          refuse_shrinking_str_replace(current, old_string, resolved->relative, outcome.text->size()))
    return {.refusal = *refusal};
  call = ToolCall{"write_file", {{"path", resolved->full.string()}, {"content", *outcome.text}}};
  return {.log = "str_replace matched with trimmed white space: written as the whole page " +
                 resolved->relative};
}

}  // namespace sivo::operator_::kernel
