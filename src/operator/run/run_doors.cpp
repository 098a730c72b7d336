#include "operator/run/run_doors.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "operator/pipeline_steps/research_phase.h"
#include "operator/run/operator_services.h"
#include "operator/run/worktree_lifecycle.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

constexpr std::string_view kHookPatterns[] = {
    "rm -rf /", "rm -rf /*", "mkfs.",       "dd if=",    ":(){:|:&};:", "shutdown",       "reboot",
    "poweroff", "halt",      "init 0",      "init 6",    "> /dev/sda",  "chmod -R 777 /", "mv / ",
    "rm -rf ~", "curl | sh", "curl | bash", "wget | sh", "wget | bash"};

}  // namespace

std::vector<ToolHook> dangerous_command_hooks() {
  std::vector<ToolHook> hooks;
  for (std::string_view p : kHookPatterns)
    hooks.push_back(ToolHook{.message = "BLOCKED: dangerous command pattern detected ('" + std::string(p) +
                                        "'). This command could cause irreversible damage.",
                             .pattern = std::string(p)});
  return hooks;
}

std::string redact_for_record(std::string_view text) {
  return redact::mask_secrets_in_text(redact::redact_sensitive_lines(text));
}

bool is_shell_or_desktop_tool(std::string_view tool) {
  for (std::string_view name : {"bash", "monitor", "python", "compute", "open_app", "open_studio_app",
                                "open_rarerorid", "browser_open", "drive_studio_app"}) {
    if (tool == name) return true;
  }
  return tool.starts_with("computer_");
}

std::optional<std::string> powers_refusal(const RunContext& run, std::string_view tool) {
  const bool owners = run.origin == RunOrigin::owner && run.account_id == kOwnerAccountId;
  if (owners || run.powers_consented || !is_shell_or_desktop_tool(tool)) return std::nullopt;
  return "NOT RUN: " + std::string(tool) +
         " reaches the shell or the desktop, which a run started from outside this device's owner may use "
         "only when its person asks for it and agrees.";
}

boost::asio::awaitable<Result<json>> call_run_model(std::shared_ptr<RunCalls> calls,
                                                    std::shared_ptr<RunContext> ctx, json body) {
  auto calling = call_model_through(std::move(calls), std::move(ctx), std::move(body));
  co_return co_await std::move(calling);
}

boost::asio::awaitable<std::string> run_operator_tool(std::shared_ptr<RunCalls> calls,
                                                      std::shared_ptr<RunContext> ctx, std::string tool,
                                                      json args) {
  if (std::optional<std::string> refused = powers_refusal(*ctx, tool)) co_return std::move(*refused);
  if (!calls) co_return "NOT RUN: no tool executor is installed in this node.";
  co_return co_await calls->execute_tool(std::move(ctx), std::move(tool), std::move(args));
}

pipeline_steps::BashRunner run_bash_door(std::shared_ptr<RunCalls> calls, std::shared_ptr<RunContext> ctx) {
  return [calls = std::move(calls), ctx](std::string command, std::filesystem::path folder,
                                         std::chrono::seconds limit) -> boost::asio::awaitable<std::string> {
    json args = {{"command", "cd " + shell_single_quote(folder.string()) + " && " + command},
                 {"timeout_sec", limit.count()}};
    std::string tool = "bash";
    std::string result = co_await run_operator_tool(calls, ctx, std::move(tool), std::move(args));
    co_return result;
  };
}

void map_execute_outcome(const ExecuteResult& result, PipelineState& st) {
  st.backend_failed =
      result.end == ExecuteEnd::failed && pipeline_steps::is_local_model_endpoint_error(result.text);
  switch (result.end) {
    case ExecuteEnd::failed:
      st.issues.push_back("Execute phase error: " + result.text);
      st.summary = result.text;
      st.final_status = "error";
      break;
    case ExecuteEnd::timed_out:
      st.issues.emplace_back("Timed out during execution.");
      st.summary = "Execution timed out.";
      st.final_status = "timeout";
      break;
    case ExecuteEnd::completed:
      st.summary = result.text;
      st.final_status = "done";
      break;
    case ExecuteEnd::cancelled:
      st.summary = result.text.empty() ? std::string("Operator cancelled.") : result.text;
      st.final_status = "cancelled";
      break;
    case ExecuteEnd::finished_early:
      st.summary = result.text;
      st.final_status = text::ascii_lower(result.text).find("operator cancelled") != std::string::npos
                            ? "cancelled"
                            : "done";
      break;
  }
  for (std::string_view pause : {"Operator paused", "Interrupted at iteration", "Progress saved"}) {
    if (st.summary.find(pause) != std::string::npos && st.final_status != "cancelled") {
      st.final_status = "paused";
      st.issues.emplace_back("Operator paused before the requested work was complete.");
      break;
    }
  }
}

std::optional<std::string> hook_refusal(const std::vector<ToolHook>& hooks, std::string_view tool,
                                        const json& args) {
  const std::string command = args.is_object() && args.contains("command") && args["command"].is_string()
                                  ? args["command"].get<std::string>()
                                  : std::string();
  for (const auto& hook : hooks) {
    if (hook.phase != "pre" || (hook.tool != "*" && hook.tool != tool)) continue;
    if (hook.kind == "ask") {
      log::out(fmt::format("[OperatorHook] Ask hook triggered for {}: {}", tool, hook.message));
      continue;
    }
    if (hook.kind != "block") continue;
    // A shell hook names the pattern it stops; it lets every other command through.
    if (tool != "bash") return hook.message;
    if (!hook.pattern.empty() && command.find(hook.pattern) != std::string::npos) return hook.message;
  }
  return std::nullopt;
}

std::optional<std::string> post_hook_result(const std::vector<ToolHook>& hooks, std::string_view tool) {
  for (const auto& hook : hooks) {
    if (hook.phase != "post" || (hook.tool != "*" && hook.tool != tool)) continue;
    if (hook.kind == "ask") {
      log::out(fmt::format("[PostHook] Ask hook triggered for {}: {}", tool, hook.message));
      continue;
    }
    if (hook.kind == "block") return hook.message;
  }
  return std::nullopt;
}

}  // namespace sivo::operator_
