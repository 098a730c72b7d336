#include "operator/model/sub_agent.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/model/security_contract.h"
#include "operator/pipeline_steps/prompt_blocks.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/requested_files.h"
#include "screens/shell_screen.h"
#include "screens/tool_output_caps.h"
#include "tools/tool_parse.h"

namespace sivo::operator_ {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

const json* reply_message(const json& reply) {
  if (const auto choices = reply.find("choices");
      choices != reply.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
    const auto message = (*choices)[0].find("message");
    if (message != (*choices)[0].end() && message->is_object()) return &*message;
  }
  if (const auto message = reply.find("message"); message != reply.end() && message->is_object())
    return &*message;
  return nullptr;
}

bool allowed(const std::vector<std::string>& tools, std::string_view name) {
  return std::ranges::find(tools, name) != tools.end();
}

bool writes_files(const std::vector<std::string>& tools) {
  return allowed(tools, "write_file") || allowed(tools, "edit_file") || allowed(tools, "delete_file");
}

std::string system_prompt(const SubAgentTask& t, bool python) {
  return std::string(security_contract_text()) +
         "\n\nYou are a Sivo sub-agent performing a focused task.\nYou have access to a LIMITED set of tools:\n" +
         fmt::format("{}", fmt::join(agent_tool_lines(t.allowed_tools, python), "\n")) + "\n\n\n\n" +
         std::string(pipeline_steps::operator_identity_block()) + "\n\n" +
         std::string(pipeline_steps::engineering_rules_block()) +
         "\n\nCall tools using <tool_call>{\"name\":\"tool_name\",\"args\":{...}}</tool_call>\nYou can call MULTIPLE "
         "tools per message.\nTreat this as one continuous task thread until you have a useful result.\nPrefer "
         "write_file/edit_file over bash for file creation or edits.\nwrite_file automatically creates parent "
         "directories, so do NOT waste turns on mkdir unless absolutely necessary.\nNever repeat the same "
         "bash/list_files call after it has already succeeded.\nIf the task asks you to build files, create the "
         "files instead of describing them.\nIf web_search or web_fetch are available and the task depends on "
         "current or external facts, use them instead of guessing.\nIf browser_screenshot is available for a web "
         "or UI task, capture visual evidence instead of staying text-only.\nYou have " +
         std::to_string(t.max_iterations) +
         " iterations maximum.\nWhen done, respond with the result of the task. Be concise and factual.";
}

// The result of one call the model asked for: refused when the tool is not allowed or the shell
// screen blocks the command, else the tool's clipped output in its "[tool] ..." block.
awaitable<std::string> call_result(SubAgentServices& s, const std::vector<std::string>& tools,
                                   const tools::ParsedToolCall& call) {
  if (!allowed(tools, call.name))
    co_return fmt::format("[{}] BLOCKED: tool not available to sub-agent. Allowed: {}", call.name,
                          fmt::join(tools, ", "));
  json args = call.args.is_object() ? call.args : json::object();
  if (call.name == "bash") {
    const std::string command = args.value("command", std::string());
    const screens::ShellScreenVerdict screen =
        screens::screen_shell_command(command, s.permissions_bypass, s.home);
    if (screen.blocked) {
      const std::string reason = screen.blocked_reason.value_or("BLOCKED");
      auto auditing = s.audit_refusal(command, reason);
      co_await std::move(auditing);
      co_return fmt::format("[{}] {}", call.name, reason);
    }
  }
  std::string name = call.name;
  const std::string output = co_await s.run_tool(std::move(name), std::move(args));
  co_return "[" + call.name + "] " + screens::clip_tool_output_by_limit(call.name, output);
}

// What the loop gives when the model left no final text: the path a path-only task asks for, else
// a short account of the pass.
std::string closing_text(const SubAgentServices& s, const SubAgentTask& t, const std::string& final_text,
                         const std::vector<std::string>& expected) {
  const std::vector<std::string> written = s.written_files();
  std::optional<std::string> path_only;
  if (asks_for_path_only_reply(t.task) || asks_for_directory_path(t.task))
    path_only = path_only_reply(t.task, expected, written, s.home);
  std::error_code ec;
  const bool produced =
      !written.empty() ||
      std::ranges::any_of(expected, [&](const std::string& f) { return std::filesystem::exists(f, ec); });
  if (produced && path_only && !text::contains(text::ascii_lower(final_text), "sub-agent model error"))
    return *path_only;
  if (!final_text.empty()) return final_text;
  std::vector<std::string> parts;
  if (const std::string focus = squash_whitespace_and_truncate(t.task, 150); !focus.empty())
    parts.push_back("Focused on: " + focus);
  if (!written.empty())
    parts.push_back(fmt::format("Changed {} file(s).", written.size()));
  else if (produced)
    parts.emplace_back("Produced output artifacts.");
  if (parts.empty()) return "Sub-agent finished this pass.";
  return fmt::format("Sub-agent finished this pass. {}", fmt::join(parts, " "));
}

}  // namespace

std::vector<std::string> agent_tool_lines(const std::vector<std::string>& allowed_tools, bool python) {
  std::vector<std::string> lines;
  for (const std::string& tool : allowed_tools)
    if (python || (tool != "compute" && tool != "python")) lines.push_back("- " + tool);
  return lines;
}

std::string reply_text_or_reasoning(const json& reply) {
  const json* message = reply_message(reply);
  if (message == nullptr) return {};
  for (const char* key : {"content", "reasoning_content", "reasoning"}) {
    const auto it = message->find(key);
    if (it != message->end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty())
      return it->get<std::string>();
  }
  return {};
}

bool reply_has_tool_calls(const json& reply) {
  const json* message = reply_message(reply);
  if (message == nullptr) return false;
  const auto calls = message->find("tool_calls");
  return calls != message->end() && calls->is_array() && !calls->empty();
}

std::string squash_whitespace_and_truncate(std::string_view text_in, size_t limit) {
  std::string out;
  bool blank = false;
  for (const char c : text::trim(text_in)) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  // A longer text keeps limit - 3 characters and "...", so the cut shows and the whole is `limit`.
  if (text::char_count(out) <= limit) return out;
  return text::utf8_prefix_chars(out, limit < 3 ? 0 : limit - 3) + "...";
}

awaitable<std::string> run_sub_agent(SubAgentServices& s, SubAgentTask t) {
  // A sub-agent that may write works with the operator's model, any other with the support model;
  // each falls back on the other.
  const bool writes = writes_files(t.allowed_tools) && !s.changes_no_files;
  std::string model(text::trim(writes ? s.operator_model : s.support_model));
  if (model.empty()) model = std::string(text::trim(writes ? s.support_model : s.operator_model));
  if (model.empty())
    co_return fmt::format(
        "No {} model is configured right now. Open Models: dashboard.html?tab=models or Agents: "
        "dashboard.html?tab=agents to choose a healthy model.",
        writes ? "Operator" : "support");
  const std::vector<std::string> expected = requested_files_excluding_libraries(t.task, s.home);

  json messages = json::array({{{"role", "system"}, {"content", system_prompt(t, s.python)}},
                               {{"role", "user"}, {"content", "Task: " + t.task}}});
  std::string final_text;
  for (uint32_t iteration = 0; iteration < t.max_iterations;) {
    ++iteration;
    const json body = {{"model", model},
                       {"messages", messages},
                       {"stream", false},
                       {"options", {{"temperature", 0.3}, {"num_predict", 4096}}}};
    const Result<json> reply = co_await s.call_model(body);
    if (!reply) {
      final_text = "Sub-agent model error: " + reply.error().message;
      break;
    }
    const std::string text = reply_text_or_reasoning(*reply);
    const std::vector<tools::ParsedToolCall> calls = tools::parse_tool_calls(text);
    if (calls.empty()) {
      final_text = text;
      break;
    }
    std::vector<std::string> results;
    for (const tools::ParsedToolCall& call : calls) {
      auto calling = call_result(s, t.allowed_tools, call);
      results.push_back(co_await std::move(calling));
    }
    if (!reply_has_tool_calls(*reply)) messages.push_back({{"role", "assistant"}, {"content", text}});
    messages.push_back({{"role", "user"},
                        {"content", fmt::format("Tool results:\n{}\n\n[Sub-agent: {}/{} iterations used]",
                                                fmt::join(results, "\n---\n"), iteration, t.max_iterations)}});
  }
  co_return closing_text(s, t, final_text, expected);
}

boost::asio::awaitable<void> SubAgentServices::audit_refusal(std::string, std::string) { co_return; }

}  // namespace sivo::operator_
