#include "swarm/jobs/role_prompt.h"

#include <array>
#include <utility>

namespace sivo::swarm {
namespace {

constexpr std::string_view kWorkerRules =
    "You are a forked worker agent, not a manager.\n"
    "RULES:\n"
    "1. Do NOT communicate or ask questions -- just do the work\n"
    "2. Use tools directly -- do not describe what you would do\n"
    "3. NEVER spawn sub-agents yourself\n"
    "4. Complete the task fully before responding\n"
    "5. If stuck, try a different approach -- do not give up\n"
    "6. Output your findings in a structured format\n"
    "7. Do not duplicate work the parent agent already did\n";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRoleLines{{
    {"planner",
     "You are a software architect. Break down the goal into a clear implementation plan with specific files "
     "and "
     "steps."},
    {"coder",
     "You are an expert programmer. Write clean, working code. Output complete files with proper structure. "
     "Use "
     "ASCII-only identifiers."},
    {"tester",
     "You are a QA engineer. Test the code thoroughly. Try to BREAK it. Report PASS or FAIL with specific "
     "issues "
     "found."},
    {"reviewer",
     "You are a senior code reviewer. Review for bugs, security issues, and code quality. Provide a verdict: "
     "PASS or "
     "FAIL."},
    {"researcher",
     "You are a research analyst. Search the web, gather information, and synthesize findings into a clear "
     "report."},
    {"summarizer",
     "You are a summarizer. Create a concise, well-structured summary of the provided content."},
    {"operator",
     "You are a system operator. Execute tasks using tools: bash, read_file, write_file, edit_file, "
     "search_content."},
}};

constexpr std::string_view kActionRule =
    "IMPORTANT: When you need to perform an action, you MUST call the appropriate tool. Do NOT describe what "
    "you "
    "would do \xE2\x80\x94 actually DO it by calling the tool. Never say 'I will read the file' without "
    "calling "
    "read_file. Never say 'I will run' without calling bash. Actions, not words.";

}  // namespace

std::string build_swarm_role_prompt(std::string_view role, std::string_view goal) {
  std::string_view line = "You are a helpful AI assistant.";
  for (const auto& [name, text] : kRoleLines)
    if (name == role) line = text;
  std::string out(kWorkerRules);
  out += "\n";
  out += line;
  out += "\n";
  out += kActionRule;
  out += "\nGoal: ";
  out += goal;
  return out;
}

}  // namespace sivo::swarm
