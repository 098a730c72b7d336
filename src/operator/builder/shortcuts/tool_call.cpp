#include "operator/builder/shortcuts/tool_call.h"

#include <algorithm>
#include <filesystem>

#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "core/user_folders.h"
#include "operator/execute/tool_results.h"
#include "operator/kernel/call_write_events.h"
#include "operator/kernel/loop_kit.h"
#include "screens/tool_output_caps.h"
#include "server/app_state.h"
#include "tools/tool_parse.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kAllowedTools[] = {"bash",           "read_file",         "list_files",
                                              "search_content", "write_file",        "edit_file",
                                              "delete_file",    "apply_patch",       "web_search",
                                              "web_fetch",      "search_components", "understand_codebase",
                                              "generate_image", "generate_video",    "create_3d_asset",
                                              "browser_open",   "browser_read",      "browser_screenshot",
                                              "browser_click",  "browser_type",      "browser_select",
                                              "browser_scroll", "browser_wait",      "sleep",
                                              "monitor",        "computer_capture",  "computer_window",
                                              "computer_move",  "computer_click",    "computer_double_click",
                                              "computer_drag",  "computer_scroll",   "computer_type",
                                              "computer_key",   "computer_wait"};

// The computer tools that change what the screen shows, or wait for it to change: one capture
// after them shows the effect.
constexpr std::string_view kInputTools[] = {"computer_move", "computer_click",  "computer_double_click",
                                            "computer_drag", "computer_scroll", "computer_type",
                                            "computer_key",  "computer_wait"};

// An input the screens refused changed nothing on the screen: no capture follows it.
bool input_refused(std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  for (std::string_view word : {"blocked", "hook denied", "permission denied", "not permitted", "requires approval",
                                "auth required", "operator cancelled", "cancelled by user"})
    if (text::contains(lower, word)) return true;
  return false;
}

using sivo::text::contains;

// The arguments as the panel shows them: "api_key" as "****", other secret-looking values hidden.
json shown_args(const json& args) {
  if (!args.is_object()) return redact::redact_json_value(args);
  json rest = args;
  const bool had_key = rest.contains("api_key");
  rest.erase("api_key");
  json shown = redact::redact_json_value(rest);
  if (had_key) shown["api_key"] = kernel::mask_api_key_field(json{{"api_key", args["api_key"]}})["api_key"];
  return shown;
}

}  // namespace

bool is_explicit_call_tool(std::string_view name) {
  return std::ranges::find(kAllowedTools, name) != std::end(kAllowedTools);
}

std::optional<tools::ParsedToolCall> explicit_tool_call(std::string_view core) {
  std::vector<tools::ParsedToolCall> calls = tools::parse_tool_calls(core);
  if (calls.size() != 1 || !is_explicit_call_tool(calls.front().name)) return std::nullopt;
  if (!calls.front().args.is_object()) calls.front().args = json::object();
  return std::move(calls.front());
}

bool explicit_tool_call_trigger(const ShortcutRequest& r) {
  const bool says_once = contains(r.lower, "exactly this tool call") ||
                         contains(r.lower, "this tool call once") ||
                         contains(r.lower, "exactly one tool call");
  return says_once && contains(r.lower, "<tool_call") && explicit_tool_call(r.core).has_value();
}

boost::asio::awaitable<std::optional<OperatorResult>> run_explicit_tool_call(ShortcutScope scope) {
  // A spelled-out call runs as written only for the device's owner.
  if (scope.run->origin != RunOrigin::owner) co_return std::nullopt;
  std::optional<tools::ParsedToolCall> call = explicit_tool_call(scope.request.core);
  if (!call) co_return std::nullopt;
  const std::string name = call->name;
  std::string intent;
  if (const auto it = call->args.find("_i"); it != call->args.end() && it->is_string())
    intent = std::string(text::trim(it->get<std::string>()));
  emit_thinking(scope, intent.empty() ? "Tool call selected: " + name : name + ": " + intent);
  emit(scope, {{"type", "tool_call"},
               {"tool", name},
               {"args", shown_args(call->args)},
               {"intent", intent},
               {"phase", "execute"},
               {"iteration", 1}});
  if (!ensure_working_folder(scope))
    co_return shortcut_outcome("Could not reserve a working folder for the tool call.", {}, false);
  const size_t written_before = scope.run->written_files.size();
  // The panel sees what the call wrote, as it sees the kernel's writes.
  const std::string home = home_dir(scope.services.environment()).value_or(fs::path()).string();
  auto executor = [&scope](std::string tool, json args) {
    return scope.services.calls->execute_tool(scope.run, std::move(tool), std::move(args));
  };
  auto calling =
      kernel::run_call_telling_panel(*scope.run, scope.services.data_dir, home, name, call->args, executor);
  std::string output = co_await std::move(calling);
  const std::string clipped = screens::clip_tool_output_by_limit(name, output);
  emit(scope, {{"type", "tool_result"},
               {"tool", name},
               {"intent", intent},
               {"result", tools::format_tool_result_for_model(redact::redact_sensitive_lines(clipped))},
               {"phase", "execute"},
               {"iteration", 1}});
  std::vector<std::string> changed;
  const std::vector<std::string> written = scope.run->written_files.snapshot();
  for (size_t i = written_before; i < written.size(); ++i)
    if (std::ranges::find(changed, written[i]) == changed.end()) changed.push_back(written[i]);

  // A very long result is kept whole in the node's offload folder; the answer holds its notice.
  const fs::path offload = scope.services.data_dir / ".sivo" / "tool-output-offload";
  std::string summary = execute::prepare_tool_result_text(name, clipped, offload, *scope.state.auth.clock);
  if (std::ranges::find(kInputTools, name) != std::end(kInputTools) && !input_refused(clipped)) {
    auto capturing =
        scope.services.calls->execute_tool(scope.run, std::string("computer_capture"), json::object());
    std::string capture = co_await std::move(capturing);
    summary += "\n[computer_capture] " + capture;
  }
  if (name == "create_3d_asset")
    if (const auto parsed = parse_json(clipped); parsed && parsed->is_object())
      if (const auto it = parsed->find("summary");
          it != parsed->end() && it->is_string() && !text::trim(it->get<std::string>()).empty())
        summary = it->get<std::string>();
  const bool done = !tools::tool_output_signals_failure(summary);
  if (done)
    remember_success(scope, name, changed, summary);
  else
    remember_lesson(scope, name, summary);
  co_return shortcut_outcome(std::move(summary), std::move(changed), done);
}

}  // namespace sivo::operator_::shortcuts
