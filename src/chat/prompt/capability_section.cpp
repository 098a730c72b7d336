// The capability section and its cache.
#include "chat/prompt/capability_section.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/env_table.h"
#include "core/text.h"
#include "lanes/prompt_support.h"
#include "sivo_chat_prompt_embedded.h"

namespace sivo::chat {
namespace fs = std::filesystem;
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string fill(std::string_view templ, std::string_view value) {
  std::string out(templ);
  if (const size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

bool web_search_disabled(const Env& env) { return env::on(env, "SIVO_SEARCH_DISABLED"); }

std::vector<std::string> collect_abilities(const CapabilityFacts& f) {
  std::vector<std::string> out;
  if (f.web_results) {
    out.emplace_back(f.tool_loop ? prompt_resources::web_results_tool_loop_txt()
                                 : prompt_resources::web_results_no_loop_txt());
  }
  if (f.media_runtime)
    out.emplace_back(
        "generate images yourself and show them in this chat - diagrams, labelled illustrations and "
        "step-by-step "
        "visuals included");
  if (f.vision_lane)
    out.emplace_back(
        "look at images the user sends, and at images you generated, and describe or check them");
  out.emplace_back(
      "build real files and working pages through Operator, and show charts, tables and diagrams inline");
  out.push_back(fill(prompt_resources::operator_tools_ability_txt(),
                     std::to_string(std::max<size_t>(1, f.operator_tools))));
  if (!f.screens.empty()) {
    out.push_back(
        fmt::format("know the app you are part of: its screens are {} - you can open any of them for the "
                    "user, and you can "
                    "describe what each is for without going and building anything",
                    join(f.screens, ", ")));
  }
  out.emplace_back(prompt_resources::memory_ability_txt());
  if (!f.mcp_servers.empty()) {
    out.push_back("reach these connected MCP tool servers, whose tools are available to Operator: " +
                  join(f.mcp_servers, ", "));
  }
  if (f.studios) out.emplace_back(prompt_resources::studios_ability_txt());
  return out;
}

std::optional<std::string> compose_capability_section(const CapabilityFacts& f) {
  const std::vector<std::string> abilities = collect_abilities(f);
  if (f.model_phrases.empty() && abilities.empty()) return std::nullopt;
  std::string out;
  if (!f.model_phrases.empty())
    out += fill(prompt_resources::answering_model_section_txt(), join(f.model_phrases, "; ")) + "\n\n";
  if (!abilities.empty()) out += fill(prompt_resources::abilities_section_txt(), join(abilities, "; you "));
  return std::string(text::trim(out));
}

std::vector<std::string> list_ui_screens(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<fs::path> entries;
    for (const auto& entry : it) entries.push_back(entry.path());
    std::vector<std::string> names;
    size_t pos = 0;
    while (std::optional<std::string> name = lanes::next_page_name(entries, pos)) names.push_back(std::move(*name));
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > 24) names.resize(24);
    return names;
  }
  return {};
}

std::vector<std::string> first_mcp_server_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    const std::string_view t = text::trim(n);
    if (t.empty()) continue;
    out.emplace_back(t);
    if (out.size() == 8) break;
  }
  return out;
}

}  // namespace sivo::chat
