#include "operator/kernel/tool_search.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"
#include "providers/provider_wire.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {

std::optional<std::string> text_at(const json& schema, const char* function_key, const char* key) {
  const json::json_pointer nested(std::string("/function/") + function_key);
  if (schema.is_object() && schema.contains(nested) && schema.at(nested).is_string())
    return schema.at(nested).get<std::string>();
  if (schema.is_object() && schema.contains(key) && schema[key].is_string())
    return schema[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

ToolSearchAnswer search_kernel_tools(std::string_view query, const json& catalogue,
                                     const std::set<std::string>& offered) {
  ToolSearchAnswer answer;
  const std::string q = text::ascii_lower(text::trim(query));
  if (q.empty()) {
    answer.text = "Error: tool_search needs a non-empty query.";
    return answer;
  }
  std::vector<std::string> words;
  for (size_t at = 0; at < q.size();) {
    const size_t start = q.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    const size_t end = q.find_first_of(" \t\r\n", start);
    words.push_back(q.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? q.size() : end;
  }
  std::vector<std::string> names, lines;
  std::set<std::string> in_catalogue;
  for (const auto& schema : catalogue.is_array() ? catalogue : json::array()) {
    const std::optional<std::string> name = text_at(schema, "name", "name");
    if (!name) continue;
    in_catalogue.insert(*name);
    if (offered.contains(*name)) continue;
    const std::string description = text_at(schema, "description", "description").value_or("");
    const std::string haystack = text::ascii_lower(*name + " " + description);
    if (std::ranges::none_of(words,
                             [&](const std::string& w) { return haystack.find(w) != std::string::npos; }))
      continue;
    names.push_back(*name);
    lines.push_back("- " + *name + ": " + text::utf8_prefix_chars(description, 160));
  }
  for (auto* list : {&names, &lines}) {
    std::ranges::sort(*list);
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  std::vector<std::string> fallbacks;
  for (const std::string general : {"compute", "bash"})
    if (in_catalogue.contains(general) && !offered.contains(general) &&
        std::ranges::find(names, general) == names.end())
      fallbacks.push_back(general);
  const size_t keep = 8 - fallbacks.size();
  if (names.size() > keep) names.resize(keep);
  if (lines.size() > keep) lines.resize(keep);
  if (!names.empty()) {
    answer.text = "Found " + std::to_string(names.size()) + " tool(s) for '" + std::string(query) +
                  "' - they are now available to call directly:\n";
    for (size_t i = 0; i < lines.size(); ++i) answer.text += (i ? "\n" : "") + lines[i];
  } else {
    answer.text = "No dedicated tool matched '" + std::string(query) + "'.";
  }
  if (!fallbacks.empty()) {
    std::string joined;
    for (const auto& f : fallbacks) joined += (joined.empty() ? "" : ", ") + f;
    answer.text +=
        "\nAlso available now: " + joined +
        ". No dedicated tool is guaranteed to cover this: if none of the above actually does what you "
        "need, say so plainly in one line, then take the general route - write a SMALL script and RUN "
        "it (compute(code=...) for file or data work, bash(command=...) otherwise) - then check the "
        "real result on disk (list_files/read_file) before you report it.";
  }
  answer.added = names;
  answer.added.insert(answer.added.end(), fallbacks.begin(), fallbacks.end());
  return answer;
}

json kernel_form_of_schema(const json& schema) {
  if (schema.is_object() && schema.contains("function") && schema["function"].is_object()) {
    // The kernel's form is Anthropic's.
    return providers::anthropic_wire_tools(json::array({schema}))[0];
  }
  return schema;
}

}  // namespace sivo::operator_::kernel
