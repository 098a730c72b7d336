#include "operator/execute/tool_catalogue.h"

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::execute {

namespace {

bool family_offered(std::string_view catalogue, ExtraCatalogueTool::Family family) {
  switch (family) {
    case ExtraCatalogueTool::Family::pictures:
      return contains(catalogue, "computer_capture(") || contains(catalogue, "browser_screenshot(") ||
             contains(catalogue, "read_file(");
    case ExtraCatalogueTool::Family::delegation:
      return contains(catalogue, "delegate_sub_operator(");
    case ExtraCatalogueTool::Family::writing:
      return contains(catalogue, "write_file(");
    case ExtraCatalogueTool::Family::other:
      return contains(catalogue, "list_files(") || contains(catalogue, "search_content(");
  }
  return false;
}

// "- name(": the catalogue lists the tool itself (a mention in prose does not).
bool names_tool(std::string_view catalogue, std::string_view name) {
  return contains(catalogue, "- " + std::string(name) + "(");
}

}  // namespace

std::string shape_tool_catalogue(std::string_view catalogue, bool python_runs,
                                 const std::vector<ExtraCatalogueTool>& extra) {
  std::string text;
  if (python_runs) {
    text = std::string(catalogue);
  } else {
    bool first = true;
    for (const auto line : text::split_lines(catalogue)) {
      const size_t start = line.find_first_not_of(" \t");
      const std::string_view lead = start == std::string_view::npos ? std::string_view() : line.substr(start);
      if (lead.starts_with("- python(") || lead.starts_with("- compute(")) continue;
      text += (first ? "" : "\n") + std::string(line);
      first = false;
    }
  }
  std::string offered;
  for (const auto& tool : extra)
    if (family_offered(text, tool.family) && !names_tool(text, tool.name))
      offered += (offered.empty() ? "" : "\n") + tool.line;
  if (!offered.empty()) {
    const std::string block = "\n\nALSO AVAILABLE:\n" + offered + "\n";
    const size_t rules = text.find("\nRules:\n");
    if (rules == std::string::npos)
      text += block;
    else
      text.insert(rules, block);
  }
  if (contains(text, "- bash("))
    text +=
        "\n\nLONG COMMANDS: bash takes background: true. A command started that way runs while you keep "
        "working "
        "on other steps; you get a job id straight back, and when it ends its exit code and output arrive on "
        "their own as a [BACKGROUND JOB] observation attached to a later step. Use it for work you expect to "
        "outlast one step - a build, a test suite, an install - because a foreground command holds the whole "
        "run still and is killed by the per-step watchdog however large a timeout_sec you ask for. Never "
        "sleep, "
        "wait, or re-run a command to find out whether a background job finished; it will tell you.";
  return "REAL EXECUTION ENVIRONMENT: You are not in chat-only mode. The tool calls listed below are live "
         "Sivo "
         "tools connected to the local workspace, filesystem, shell, browser, desktop automation, and studio "
         "apps. When a user asks for build, design, file, browser, or desktop work, you must attempt the "
         "task "
         "with these tools. Do not refuse by claiming you lack a sandbox, filesystem, desktop-app access, or "
         "tool execution. If a specific tool fails, report that concrete failure and try another available "
         "tool path; only call the task impossible after tool evidence proves the actual blocker.\n\n" +
         text;
}

}  // namespace sivo::operator_::execute
