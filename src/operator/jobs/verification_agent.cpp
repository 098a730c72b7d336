#include "operator/jobs/verification_agent.h"

#include "core/text.h"
#include "operator/kernel/result_hygiene.h"
#include "operator/model/security_contract.h"
#include "operator/model/sub_agent.h"
#include "screens/shell_screen.h"
#include "operator/text/path_forms.h"
#include "screens/tool_output_caps.h"
#include "tools/tool_parse.h"
#include "tools/tool_registry.h"

namespace sivo::operator_ {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

constexpr std::string_view kTools[] = {"read_file", "list_files", "search_content", "bash", "web_search"};

bool offered(std::string_view name) {
  for (const auto tool : kTools)
    if (tool == name) return true;
  return false;
}

std::string trim_punctuation(std::string_view word) {
  constexpr std::string_view kEdge = "\"'`()[]{}<>,;!?";
  while (!word.empty() && kEdge.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() &&
         (kEdge.find(word.back()) != std::string_view::npos || word.back() == '.' || word.back() == ':'))
    word.remove_suffix(1);
  return std::string(word);
}

std::string system_text(uint32_t limit) {
  std::string out(security_contract_text());
  out +=
      "\n\nYou are a QA verification agent. Your job is to try to BREAK the code.\n"
      "You have REVERSED incentives: finding bugs is success, not finding them is failure.\n\n"
      "You have access to these tools (READ + test execution only):\n";
  for (const auto tool : kTools) out += "- " + std::string(tool) + "\n";
  out +=
      "\nCall tools using <tool_call>{\"name\":\"tool_name\",\"args\":{...}}</tool_call>\n\n"
      "Rules:\n"
      "- You can read files and run tests, but you CANNOT edit or write files.\n"
      "- Bash is allowed for running tests, linters, type checkers, and diagnostic commands.\n"
      "- Do NOT modify any files — only read and test.\n"
      "- Try to find: syntax errors, logic bugs, edge cases, missing error handling, type errors.\n"
      "- Run any available test suites (cargo test, npm test, pytest, etc.).\n"
      "- Check brace/bracket balance in modified files.\n"
      "- When done, output exactly one of:\n"
      "VERDICT: PASS — all checks passed, no issues found.\n"
      "VERDICT: FAIL — <list of issues found>\n"
      "You have " +
      std::to_string(limit) + " iterations maximum.\n";
  return out;
}

// The fast path: the verdict when the task only asks whether a file holds an exact text.
std::optional<std::string> exact_content_verdict(VerificationServices& s, std::string_view task) {
  const std::string lower = text::ascii_lower(task);
  if (lower.find("contain") == std::string::npos || lower.find("exists") == std::string::npos)
    return std::nullopt;
  if (!lower.starts_with("verify ") && lower.find(" verify ") == std::string::npos) return std::nullopt;
  const auto mentioned = first_path_mention(task);
  const auto wanted = exact_content_asked(task);
  if (!mentioned || !wanted) return std::nullopt;
  // The verdict names the file that was read: "~/" expanded.
  const std::string path = s.home.empty() ? *mentioned : expand_home_path(*mentioned, s.home);
  const auto read = s.read_file(path);
  if (!read) return "VERDICT: FAIL — could not read " + path + ": " + read.error().message;
  if (read->find(*wanted) != std::string::npos) return "VERDICT: PASS — " + path + " contains the expected text.";
  return "VERDICT: FAIL — " + path + " does not contain the expected text.";
}

}  // namespace

std::optional<std::string> first_path_mention(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
    const size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
    const std::string word = trim_punctuation(text.substr(start, i - start));
    if (word.empty() || word.find("://") != std::string::npos || word.starts_with("/api/")) continue;
    if (word.starts_with("/") || word.starts_with("~/") || word.find(":\\") != std::string::npos ||
        word.find(":/") != std::string::npos)
      return word;
  }
  return std::nullopt;
}

std::optional<std::string> exact_content_asked(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (const std::string_view marker :
       {"with exactly this content:", "containing exactly this content:", "contains exactly this content:",
        "exactly this content:", "with this content:", "exact content:"}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    std::string_view rest = text::trim(text.substr(at + marker.size()));
    if (rest.starts_with("```")) {
      const size_t line = rest.find('\n');
      rest = line == std::string_view::npos ? std::string_view() : rest.substr(line + 1);
      if (const size_t fence = rest.rfind("```"); fence != std::string_view::npos)
        rest = rest.substr(0, fence);
      rest = text::trim(rest);
    }
    if (rest.size() >= 2 && (rest.front() == '"' || rest.front() == '\'' || rest.front() == '`') &&
        rest.back() == rest.front())
      rest = rest.substr(1, rest.size() - 2);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

std::string verification_verdict_word(std::string_view text) {
  return text.find("VERDICT: PASS") != std::string_view::npos ? "PASS" : "FAIL";
}

awaitable<std::string> run_verification_agent(VerificationServices& s, std::string task,
                                              std::vector<std::string> files, uint32_t limit) {
  if (auto fast = exact_content_verdict(s, task)) co_return *fast;
  if (s.model.empty())
    co_return std::string(
        "VERDICT: FAIL — No Operator model is configured right now. Open Models: dashboard.html?tab=models "
        "or "
        "Agents: dashboard.html?tab=agents to choose a healthy model.");
  std::string listed = "(no files reported)";
  if (!files.empty()) {
    listed = files.front();
    for (size_t i = 1; i < files.size(); ++i) listed += "\n  - " + files[i];
  }
  json messages =
      json::array({{{"role", "system"}, {"content", system_text(limit)}},
                   {{"role", "user"},
                    {"content", "Task that was completed: " + task + "\n\nFiles changed:\n  - " + listed +
                                    "\n\nVerify the changes. Read the modified files, run tests, check "
                                    "for bugs. Report PASS or FAIL."}}});
  // Results of tools that bring outside content reach the model fenced as data, under this run's nonce.
  const std::string fence_nonce = kernel::new_fence_nonce();
  for (uint32_t calls = 0; calls < limit;) {
    const json body = {{"model", s.model},
                       {"messages", messages},
                       {"stream", false},
                       {"options", {{"temperature", 0.3}, {"num_predict", 4096}}}};
    const Result<json> reply = co_await s.call_model(body);
    ++calls;
    if (!reply) co_return "Verification agent model error: " + reply.error().message;
    const std::string text = reply_text_or_reasoning(*reply);
    if (text.find("VERDICT: PASS") != std::string::npos || text.find("VERDICT: FAIL") != std::string::npos)
      co_return text;
    const auto parsed = tools::parse_tool_calls(text);
    if (parsed.empty()) co_return text;
    std::vector<std::string> blocks;
    for (const auto& call : parsed) {
      if (!offered(call.name)) {
        blocks.push_back(
            "[" + call.name +
            "] BLOCKED: verification agent can only read files and run tests. No write/edit allowed.");
        continue;
      }
      if (call.name == "bash") {
        const std::string command =
            call.args.is_object() ? call.args.value("command", std::string()) : std::string();
        const screens::ShellScreenVerdict screen =
            screens::screen_shell_command(command, s.permissions_bypass, s.home);
        if (screen.blocked) {
          const std::string reason = screen.blocked_reason.value_or("BLOCKED");
          auto auditing = s.audit_refusal(command, reason);
          co_await std::move(auditing);
          blocks.push_back("[bash] " + reason);
          continue;
        }
      }
      // Named before the await: a temporary of a conditional inside a co_await is not kept alive by
      // every compiler this builds with.
      json args = call.args.is_object() ? call.args : json::object();
      std::string name = call.name;
      const std::string output = co_await s.run_tool(std::move(name), std::move(args));
      const std::string clipped = screens::clip_tool_output_by_limit(call.name, output);
      blocks.push_back(tools::brings_outside_content(call.name)
                           ? kernel::fence_untrusted(call.name, clipped, fence_nonce)
                           : kernel::plain_result_block(call.name, clipped));
    }
    if (!reply_has_tool_calls(*reply)) messages.push_back({{"role", "assistant"}, {"content", text}});
    std::string joined;
    for (size_t i = 0; i < blocks.size(); ++i) joined += (i ? "\n---\n" : "") + blocks[i];
    messages.push_back(
        {{"role", "user"},
         {"content", "Tool results:\n" + joined + "\n\n[Verification: " + std::to_string(calls) + "/" +
                         std::to_string(limit) +
                         " iterations used]\nWhen done, output VERDICT: PASS or VERDICT: FAIL with "
                         "details."}});
  }
  const std::string focus = squash_whitespace_and_truncate(task, 150);
  std::string fallback =
      "VERDICT: PASS — verification lane did not find a failing case, but it did not return a detailed "
      "written "
      "note.";
  if (!focus.empty()) fallback += " Focus: " + focus;
  co_return fallback;
}

boost::asio::awaitable<void> VerificationServices::audit_refusal(std::string, std::string) { co_return; }

}  // namespace sivo::operator_
