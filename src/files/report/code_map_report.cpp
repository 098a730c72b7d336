#include "files/report/code_map_report.h"

#include <algorithm>
#include <variant>

#include "core/json.h"
#include "core/text.h"
#include "operator/door/checks.h"

namespace sivo::files {

using nlohmann::json;

namespace {

// A whole number of at least 0 under `key`; 0 otherwise.
uint64_t number_of(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number_integer()) return 0;
  return o[key].is_number_unsigned() ? o[key].get<uint64_t>()
                                     : static_cast<uint64_t>(std::max<int64_t>(o[key].get<int64_t>(), 0));
}

uint64_t count_of(const json& graph, const char* key) {
  return graph.contains("stats") ? number_of(graph["stats"], key) : 0;
}

}  // namespace

std::string code_map_page_template();  // code_map_page.cpp

std::string code_map_page(const json& graph) {
  std::string embedded = graph.dump(-1, ' ', false, json::error_handler_t::replace);
  // A parser ends the script at "</script" in any letter case; "<\/" is the same JSON text.
  for (size_t at = 0; (at = embedded.find("</", at)) != std::string::npos; at += 2) {
    if (!text::ascii_iequals(std::string_view(embedded).substr(at + 2, 6), "script")) continue;
    embedded.insert(at + 1, 1, '\\');
  }
  std::string page = code_map_page_template();
  const std::string placeholder = "__GRAPH_JSON__";
  page.replace(page.find(placeholder), placeholder.size(), embedded);
  return page;
}

std::string code_map_guide(const json& graph) {
  const std::string root = graph.contains("root") && graph["root"].is_string()
                               ? graph["root"].get<std::string>()
                               : "local project";
  std::string layers;
  if (graph.contains("layers") && graph["layers"].is_array()) {
    int taken = 0;
    for (const json& layer : graph["layers"]) {
      if (taken == 12) break;
      if (!layer.is_string()) continue;
      layers += (taken++ ? "\n" : "") + std::string("- `") + layer.get<std::string>() + "`";
    }
  }
  if (layers.empty()) layers = "- `root`";
  std::string hotspots;
  if (graph.contains("hotspots") && graph["hotspots"].is_array()) {
    int seen = 0;
    for (const json& h : graph["hotspots"]) {
      if (seen++ == 8) break;
      if (!h.is_object() || !h.contains("path") || !h["path"].is_string()) continue;
      hotspots += (hotspots.empty() ? "" : "\n") + std::string("- `") + h["path"].get<std::string>() +
                  "` \u2014 " + std::to_string(number_of(h, "lines")) + " lines, " +
                  std::to_string(number_of(h, "symbol_count")) + " symbols";
    }
  }
  if (hotspots.empty()) hotspots = "- No oversized hotspots found in the scan window.";
  return "# Sivo Zuzerududa Dizozaza report\n\nProject: `" + root + "`\n\n## What I mapped\n- " +
         std::to_string(count_of(graph, "files")) + " source/config/document files\n- " +
         std::to_string(count_of(graph, "symbols")) + " named symbols\n- " +
         std::to_string(count_of(graph, "lines")) + " lines scanned\n- " +
         std::to_string(count_of(graph, "risk_flags")) +
         " risk markers without exposing secret values\n\n## Main layers\n" + layers +
         "\n\n## Hotspots to understand first\n" + hotspots +
         "\n\n## How to use this\n- Use the interactive graph to search files, symbols, imports, and risk "
         "flags.\n"
         "- Click a node for details.\n- Ask Sivo follow-up questions like `explain the server layer` or "
         "`which files "
         "should I read before editing chat?`.\n\n## Safety note\nThe scanner avoids common secret files and "
         "reports "
         "credential-looking markers without printing their values.\n";
}

Result<std::string> build_code_map_report(const std::filesystem::path& folder,
                                          const std::vector<std::filesystem::path>& roots) {
  auto scanned = operator_::code_checks::scan_project_code_map(folder, roots);
  if (auto* refusal = std::get_if<std::string>(&scanned)) return fail(*refusal);
  const json& graph = std::get<json>(scanned);
  nlohmann::ordered_json bundle;
  bundle["title"] = "Zuzerududa Dizozaza code map";
  bundle["summary"] =
      "I scanned the local project into an interactive graph and a plain-English reading guide. No source "
      "files were "
      "changed.";
  bundle["proof"] = {"Local scan complete", "Secrets avoided", "Interactive graph rendered", "Report ready"};
  nlohmann::ordered_json page;
  page["kind"] = "html";
  page["title"] = "Interactive code understanding graph";
  page["content"] = code_map_page(graph);
  nlohmann::ordered_json guide;
  guide["kind"] = "markdown";
  guide["title"] = "Reading guide and hotspots";
  guide["content"] = code_map_guide(graph);
  bundle["artifacts"] = {page, guide};
  return "```artifact-bundle\n" +
         bundle.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n```";
}

}  // namespace sivo::files
