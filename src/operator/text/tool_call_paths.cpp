#include "operator/text/tool_call_paths.h"

#include <filesystem>
#include <set>

#include "core/text.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_ {

std::string extract_tool_call_name(const nlohmann::json& call) {
  if (!call.is_object()) return {};
  if (const auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
    if (const auto name = fn->find("name"); name != fn->end() && name->is_string())
      return name->get<std::string>();
  }
  if (const auto name = call.find("name"); name != call.end() && name->is_string())
    return name->get<std::string>();
  return {};
}

bool is_html_extension(std::string_view path) {
  const std::string_view name = last_path_component(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return text::ascii_iequals(ext, "html") || text::ascii_iequals(ext, "htm") ||
         text::ascii_iequals(ext, "xhtml");
}

std::optional<std::string> match_tool_path_to_deliverables(std::string_view path,
                                                           const std::vector<std::string>& deliverables,
                                                           std::string_view text,
                                                           const std::vector<std::string>& more_texts) {
  const std::string trimmed(text::trim(path));
  if (trimmed.empty()) return std::nullopt;
  const std::string_view name =
      last_path_component(trimmed).empty() ? std::string_view(trimmed) : last_path_component(trimmed);
  if (name.empty()) return std::nullopt;
  const bool exact = std::ranges::find(deliverables, trimmed) != deliverables.end();
  std::set<std::string> same_name;
  for (const auto& d : deliverables)
    if (last_path_component(d) == name) same_name.insert(d);
  if (same_name.size() >= 2) return exact ? std::optional<std::string>(trimmed) : std::nullopt;
  if (exact || !same_name.empty()) return trimmed;
  if (text.find(name) != std::string_view::npos) return trimmed;
  for (const auto& t : more_texts)
    if (t.find(name) != std::string::npos) return trimmed;
  return std::nullopt;
}

}  // namespace sivo::operator_
