#include "chat/turn/plan_mode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "core/workspace_roots.h"
#include "operator/door/model.h"
#include "operator/door/run.h"
#include "screens/tool_output_caps.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "tools/tool_parse.h"

namespace sivo::chat {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> kPlanTools = {"read_file", "list_files", "search_content",
                                                        "web_search", "web_fetch"};

constexpr std::string_view kToolGuide =
    "Tools are called with a JSON object inside a tool_call tag: <tool_call>{\"name\": \"tool_name\", "
    "\"args\": {...}}</tool_call>. You may put several calls in one message, one block per tool.\n\n"
    "Tools:\n"
    "- read_file(path): the file's contents\n"
    "- list_files(path): the folder's entries\n"
    "- search_content(pattern, path): matching lines\n"
    "- web_search(query): search results\n"
    "- web_fetch(url): page text\n\n"
    "When you have enough information, say \"RESEARCH COMPLETE\".";

std::string system_prompt() {
  return fmt::format(
      "You are Sivo Planner in READ-ONLY plan mode.\nYou can ONLY use read-only tools to understand the "
      "codebase.\nYou CANNOT modify files, run destructive commands, or make changes.\n\n{}\n\nAfter "
      "researching, output a STRUCTURED PLAN with:\n1. Numbered steps\n2. Files to modify (with exact "
      "paths)\n3. What changes to make in each file\n4. Risks or things to watch out for\n5. Estimated "
      "complexity (low/medium/high)\n\nDo NOT make any changes. Only plan.",
      kToolGuide);
}

// The calls of a reply: those written in its text, then its native ones.
std::vector<tools::ParsedToolCall> calls_of(const json& message, const std::string& text) {
  std::vector<tools::ParsedToolCall> calls = tools::parse_tool_calls(text);
  const auto native = message.find("tool_calls");
  if (native == message.end() || !native->is_array()) return calls;
  for (const json& call : *native) {
    if (!call.is_object()) continue;
    const json fn = call.value("function", json::object());
    if (!fn.is_object()) continue;
    json args = json::object();
    if (fn.contains("arguments") && fn["arguments"].is_string())
      args = parse_json(fn["arguments"].get<std::string>()).value_or(json::object());
    else if (fn.contains("arguments") && fn["arguments"].is_object())
      args = fn["arguments"];
    calls.push_back({fn.value("name", std::string()), std::move(args)});
  }
  return calls;
}

}  // namespace

std::optional<std::string> plan_mode_task(std::string_view message) {
  if (!message.starts_with("/plan ")) return std::nullopt;
  return std::string(message.substr(6));
}

bool is_plan_mode_tool(std::string_view name) {
  return std::ranges::find(kPlanTools, name) != kPlanTools.end();
}

asio::awaitable<std::string> run_plan_mode(const PlanModeServices& services, std::string task) {
  json messages = json::array(
      {json{{"role", "system"}, {"content", system_prompt()}},
       json{{"role", "user"}, {"content", "Plan this task (read-only, do not modify anything):\n" + task}}});
  for (int iteration = 1; iteration <= kPlanModeIterations; ++iteration) {
    const json body = {{"messages", messages},
                       {"stream", false},
                       {"options", {{"temperature", 0.3}, {"num_predict", 4096}}}};
    // Awaitables are named before they are awaited: g++ 12 destroys temporaries of a co_await
    // expression twice.
    asio::awaitable<Result<json>> calling = services.call_model(body);
    const Result<json> reply = co_await std::move(calling);
    if (!reply) co_return "Plan mode model error: " + reply.error().message;
    const json message = reply->is_object() ? reply->value("message", json::object()) : json::object();
    const std::string text =
        message.is_object() && message.contains("content") && message["content"].is_string()
            ? message["content"].get<std::string>()
            : std::string();
    const std::vector<tools::ParsedToolCall> calls = calls_of(message, text);
    if (calls.empty()) co_return text;
    std::string results;
    for (const tools::ParsedToolCall& call : calls) {
      std::string result;
      if (is_plan_mode_tool(call.name)) {
        asio::awaitable<std::string> running = services.run_tool(call.name, call.args);
        const std::string ran = co_await std::move(running);
        result = fmt::format("[{}] {}", call.name, screens::clip_tool_output_by_limit(call.name, ran));
      } else {
        result = fmt::format("[{}] BLOCKED: plan mode is read-only. No write/edit/bash allowed.", call.name);
      }
      results += (results.empty() ? "" : "\n---\n") + result;
    }
    messages.push_back(json{{"role", "assistant"}, {"content", text}});
    messages.push_back(json{
        {"role", "user"},
        {"content", fmt::format("Tool results:\n{}\n\n[Plan mode: {}/{} iterations. Output your structured "
                                "plan when ready.]",
                                results, iteration, kPlanModeIterations)}});
  }
  co_return "Plan mode reached maximum iterations without completing.";
}

PlanModeServices node_plan_mode_services(server::AppState& state, const RequestContext& ctx,
                                         std::string task) {
  std::shared_ptr<operator_::RunContext> run = operator_::make_run_context(ctx.account_id, std::move(task));
  // Relative paths are read in the source checkout (or the node's working folder), as the node's
  // explorer reads them; any other path only inside the account's reading roots.
  run->project_folder = workspace_repo_root();
  PlanModeServices services;
  services.call_model = [&state, run](json body) -> asio::awaitable<Result<json>> {
    auto call = [&state, run, body = std::move(body)] {
      return operator_::call_operator_model_for_run(state, *state.auth.env, SystemClock::instance(), run,
                                                    body);
    };
    auto calling = server::run_blocking_work(state, std::move(call));
    Result<json> reply = co_await std::move(calling);
    co_return reply;
  };
  // The explorer's role admits only reading tools, so the executor refuses a write even if one
  // slipped past the list above.
  services.run_tool = [&state, run](std::string name, json args) -> asio::awaitable<std::string> {
    operator_::ToolCall call{std::move(name), std::move(args)};
    std::string role = "explorer";
    asio::awaitable<std::string> running = operator_::await_operator_tool_call(
        state, *state.auth.env, SystemClock::instance(), run, std::move(call), std::move(role));
    std::string result = co_await std::move(running);
    co_return result;
  };
  return services;
}

}  // namespace sivo::chat
