#include "operator/tools/tool_executor.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/env_table.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/user_folders.h"
#include "desktop/open_app.h"
#include "desktop/picture_output.h"
#include "http/percent_decode.h"
#include "integrations/browser_pages.h"
#include "integrations/integration_settings.h"
#include "media/blender/blender_tool.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/run/run_doors.h"
#include "operator/shell/shell_runner.h"
#include "operator/text/internal_systems.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/app_control_tools.h"
#include "operator/tools/artifact_paths.h"
#include "operator/tools/browser_inspect.h"
#include "operator/tools/browser_screenshot_tool.h"
#include "operator/tools/browser_tools.h"
#include "operator/tools/build_loop_schemas.h"
#include "operator/tools/component_library.h"
#include "operator/tools/compute_tool.h"
#include "operator/tools/computer_tools.h"
#include "operator/tools/create_3d_asset_tool.h"
#include "operator/tools/edit_text.h"
#include "operator/tools/edit_tools.h"
#include "operator/tools/executor_routines.h"
#include "operator/tools/file_tool_paths.h"
#include "operator/tools/file_tools.h"
#include "operator/tools/folder_tool_calls.h"
#include "operator/tools/git_tools.h"
#include "operator/tools/image_self_review.h"
#include "operator/tools/local_api_tools.h"
#include "operator/tools/mcp_tools.h"
#include "operator/tools/media_tools.h"
#include "operator/tools/messaging_tools.h"
#include "operator/tools/model_import_tool.h"
#include "operator/tools/model_tools.h"
#include "operator/tools/open_page_tools.h"
#include "operator/tools/operator_paths.h"
#include "operator/tools/question_tools.h"
#include "operator/tools/recall_tools.h"
#include "operator/tools/search_tools.h"
#include "operator/tools/shell_tools.h"
#include "operator/tools/studio_drive_tool.h"
#include "operator/tools/understand_tool.h"
#include "operator/tools/untrusted_consent.h"
#include "operator/tools/web_tools.h"
#include "screens/protected_paths.h"
#include "screens/security_screens.h"
#include "screens/tool_gate.h"
#include "server/auth/audit_log.h"
#include "server/auth/security_events.h"
#include "skills/skill_files.h"
#include "tools/permission_profile.h"
#include "tools/tool_arguments.h"
#include "tools/tool_registry.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using ToolBody = std::string (*)(const FileToolCall&);

const std::map<std::string, ToolBody, std::less<>>& tool_bodies() {
  static const std::map<std::string, ToolBody, std::less<>> bodies = {
      {"read_file", &run_read_file},
      {"list_files", &run_list_files},
      {"count_lines", &run_count_lines},
      {"write_file", &run_write_file},
      {"delete_file", &run_delete_file},
      {"edit_file", &run_edit_file},
      {"str_replace", &run_edit_file},
      {"multi_edit", &run_multi_edit},
      {"apply_patch", &run_apply_patch},
      {"replace_lines", &run_replace_lines},
      {"insert_after_line", &run_insert_after_line},
      {"delete_lines", &run_delete_lines},
  };
  return bodies;
}

// Tools that need no working folder: they answer from the call and the run alone.
bool is_folderless_tool(std::string_view name) {
  return name == "ask_user" || name == "snip_history" || name == "tool_search" || name == "session_brief" ||
         name == "internal_systems" || name == "skill_view" || name == "skill_manage";
}

// A text argument of a call; absent or not text is the empty text.
std::string run_folderless_tool(ToolExecutorServices& s, RunContext& run, const ToolCall& call) {
  if (call.name == "ask_user")
    return run_ask_user(call.args, &run, QuestionToolServices{s.db, s.chat_events});
  if (call.name == "snip_history") return run_snip_history(call.args);
  if (call.name == "session_brief") return run_session_brief(run);
  if (call.name == "skill_view") return skills::run_skill_view(s.env, call_text_arg(call.args, "name"));
  // Learned skills live in one folder that every account's runs read: only the owner's run writes.
  if (call.name == "skill_manage" && run.account_id != kOwnerAccountId)
    return "Error: only the device owner's runs may change learned skills";
  if (call.name == "skill_manage")
    return skills::run_skill_manage_tool(
        s.env, call_text_arg(call.args, "action"), call_text_arg(call.args, "name"),
        call_text_arg(call.args, "content"), call_text_arg(call.args, "old_string"),
        call_text_arg(call.args, "new_string"));
  if (call.name == "internal_systems") {
    const auto text_arg = [&call](const char* key) -> std::optional<std::string> {
      if (!call.args.is_object() || !call.args.contains(key) || !call.args[key].is_string()) return std::nullopt;
      return call.args[key].get<std::string>();
    };
    const std::optional<std::string> request = text_arg("request");
    return internal_systems_answer(text_arg("_i").value_or(""),
                                   request ? std::optional<std::string_view>(*request) : std::nullopt,
                                   run.request);
  }
  return run_tool_search(call.args);
}

// A watch report's "Source: " line, when it names a web address (a watched file has none).
std::optional<std::string> watched_video_address(std::string_view report) {
  for (std::string_view line : text::split_lines(report)) {
    if (!line.starts_with("Source: ")) continue;
    const std::string_view source = text::trim(line.substr(8));
    const std::string lower = text::ascii_lower(source);
    if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(source);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string bracket(std::string_view tool, std::string_view text) {
  return "[" + std::string(tool) + "] " + std::string(text);
}

// The file tools whose `path` is mapped into the run's workspace or worktree before they run.
bool maps_its_path(std::string_view name) {
  for (const auto tool :
       {"read_file", "list_files", "count_lines", "write_file", "edit_file", "str_replace", "apply_patch",
        "replace_lines", "insert_after_line", "delete_lines", "delete_file", "describe_image", "search_content"}) {
    if (name == tool) return true;
  }
  return false;
}

void security_event(ToolExecutorServices& s, std::string_view kind, std::string_view detail) {
  if (s.db != nullptr)
    server::auth::record_security_event(*s.db, kind, detail, unix_seconds(s.clock.system_now()));
}

// The executor's text for a call the person's consent stopped, or none when it may run; `stop`,
// when given, learns how it was stopped.
std::optional<std::string> consent_refusal(ToolExecutorServices& s, RunContext& run, const ToolCall& call,
                                           const std::string& description,
                                           std::optional<ConsentStop>* stop = nullptr,
                                           bool ask_the_person = false) {
  if (!ask_the_person && s.approvals != nullptr &&
      s.approvals->consume_consent_grant(run, call.name, call.args, s.clock.steady_now())) {
    return std::nullopt;
  }
  ConsentOutcome outcome = ConsentOutcome::timed_out;  // nobody to ask: held
  if (s.db != nullptr && s.approvals != nullptr) {
    ConsentServices consent{*s.db, s.env, s.clock, *s.approvals, s.consent_wakeups};
    outcome = request_phase_consent(consent, run, call.name, call.args, description, ask_the_person);
    if (outcome == ConsentOutcome::approved)
      s.approvals->consume_consent_grant(run, call.name, call.args, s.clock.steady_now());
  }
  if (stop != nullptr && outcome != ConsentOutcome::approved) *stop = ConsentStop{outcome, description};
  if (outcome != ConsentOutcome::approved)
    run.consent_stops.add({.kind = outcome == ConsentOutcome::denied      ? CallConsentStop::Kind::denied
                                   : outcome == ConsentOutcome::timed_out ? CallConsentStop::Kind::timed_out
                                                                          : CallConsentStop::Kind::taken_over,
                           .action = description});
  switch (outcome) {
    case ConsentOutcome::approved:
      return std::nullopt;
    case ConsentOutcome::denied:
      security_event(s, "approval_denied", call.name + ": " + description);
      return bracket(call.name, "BLOCKED: approval denied for " + description + ".");
    case ConsentOutcome::timed_out:
      return bracket(call.name,
                     "HELD FOR SAFETY: this action requires approval (" + description + ") and was NOT run.");
    case ConsentOutcome::taken_over:
      // The person handles it from here: the run the call was made for stops, not only the call's
      // own scope (a kernel hands each call one of its run).
      run.cancel();
      owning_run(run).cancel_token()->cancel();
      return bracket(call.name, "USER IS TAKING OVER: stopped before " + description + ".");
  }
  return std::nullopt;
}

// A whole number argument: its value when it is a non-negative JSON integer, else the fallback.
uint64_t whole_number_arg(const json& args, const char* key, uint64_t fallback) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}

// The node's own API as the run account reaches it.
LocalApi own_api(const ToolExecutorServices& s, const RunContext& run) {
  return LocalApi{*s.http, s.server_port, s.node->operator_authorization(run.account_id)};
}

std::optional<std::string> try_gate_repair(ToolExecutorServices& s, ToolCall& call) {
  if (screens::tool_gate_disabled(s.env)) return std::nullopt;
  const auto answer = s.node->ask_gate(tool_gate_prompt(call));
  if (!answer) return std::nullopt;
  auto repaired = read_gate_answer(*answer);
  if (!repaired || tools::validate_tool_args(repaired->name, repaired->args)) return std::nullopt;
  // A repair may fix a misspelt name as well as the arguments, but it never turns the call into
  // one that removes or overwrites what is hard to get back: the small gate model only proposes.
  if (repaired->name != call.name) {
    const tools::ToolSpec* spec = tools::builtin_tool_registry().find(repaired->name);
    if (spec == nullptr || spec->access == tools::ToolAccess::destructive) return std::nullopt;
  }
  log::out("[Sivo-Tools 1.0] repaired tool call '" + call.name + "' -> '" + repaired->name + "'");
  log::out("[tool_gate] repaired malformed call `" + call.name + "` -> `" + repaired->name + "`");
  call = std::move(*repaired);
  return std::nullopt;
}

// The request text whose absolute paths the file tools may reach outside the working folder: the
// owner's own request; another account's run reaches nothing outside its folder, whatever its
// request names.
std::string file_scope_request(const RunContext& run) {
  if (run.account_id != kOwnerAccountId || !run.confined_root.empty()) return {};
  return run.core_request.empty() ? run.request : run.core_request;
}

using EditNotes = std::vector<std::optional<std::string>>;

// The file of each edit of a multi_edit mapped as a path tool's path is: an absolute path that was
// re-anchored is replaced, and each edit's note (none when its path was left as it came) is kept
// in edit order.
EditNotes map_edit_paths(json& args, const ProjectContext& project, const RunContext& run) {
  EditNotes notes;
  const auto edits = args.find("edits");
  if (edits == args.end() || !edits->is_array()) return notes;
  for (json& edit : *edits) {
    std::optional<std::string> note;
    const std::string raw = edit.is_object() ? std::string(text::trim(call_text_arg(edit, "file_path"))) : "";
    if (!raw.empty() && !has_parent_dir_component(raw) && !raw.starts_with('~')) {
      auto mapped = map_operator_path(raw, project, run.worktree);
      if (mapped.note && is_absolute_path(raw)) edit["file_path"] = mapped.path;
      note = std::move(mapped.note);
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

// The one-shot page tools: pages of the web shown or read, and the node's own studio pages shown.
bool is_page_tool(std::string_view name) {
  return name == "browser_open" || name == "browser_read" || name == "open_studio_app" ||
         name == "open_rarerorid";
}

}  // namespace

bool is_delegation_tool(std::string_view name) {
  return name == "delegate_parallel" || name == "delegate_sub_operator";
}

bool has_tool_body(std::string_view name) {
  return is_delegation_tool(name) || tool_bodies().contains(name) || is_folderless_tool(name) ||
         is_shell_tool(name) || is_search_tool(name) || name == "compute" || name == "python" ||
         is_mcp_tool(name) || is_model_tool(name) || name == "recall_memory" || is_messaging_tool(name) ||
         is_git_tool(name) || name == "calendar_create_event" || name == "open_editor" ||
         name == "understand_codebase" || name == "browser_inspect" || name == "browser_screenshot" ||
         is_web_tool(name) || is_computer_tool(name) || is_browser_session_tool(name) ||
         name == "drive_studio_app" || name == "fetch_and_import_model" || name == "create_3d_asset" ||
         name == "studio_catalog" || name == "editor_status" || name == "list_workspaces" ||
         name == "create_workspace" || name == "bootstrap_project" || name == "watch_video" ||
         name == "learn_skill_from_video" || name == "describe_image" || is_blender_tool(name) ||
         is_media_generation_tool(name) || name == "search_components" || name == "list_agents" ||
         name == "create_agent" || name == "assign_agent_task" || name == "read_email_inbox" ||
         is_node_route_tool(name) || is_app_control_tool(name) || is_page_tool(name);
}

namespace {

// The app backend's own actions go through the node's own routes as the run's account, so the
// routes' rules (the owner's model switch among them) hold for the run as for the person.
class OwnApiBackend final : public AppBackend {
 public:
  OwnApiBackend(ToolExecutorServices& s, RunContext& run) : s_(s), run_(run) {}
  json switch_model(const json& body) const override {
    return post("/api/models/switch", body, std::chrono::seconds(60));
  }
  json create_agent(const json& body) const override {
    return post("/api/agents", body, std::chrono::seconds(10));
  }

 private:
  json post(const char* path, const json& body, std::chrono::seconds limit) const {
    const LocalAnswer answer = call_local_api(own_api(s_, run_), "POST", path, body, limit);
    if (answer.transport_error) return json{{"error", *answer.transport_error}};
    json parsed = parse_json_or_discarded(answer.body);
    if (!parsed.is_object()) return json{{"error", "the app answered " + std::to_string(answer.status)}};
    return parsed;
  }
  ToolExecutorServices& s_;
  RunContext& run_;
};

}  // namespace

std::optional<std::string> dispatch_app_control_call(ToolExecutorServices& s, RunContext& run,
                                                     const ToolCall& call) {
  if (!is_app_control_tool(call.name)) return std::nullopt;
  AppControlServices app{.bus = s.app_control,
                         .events = s.chat_events,
                         .clock = &s.clock,
                         .account = run.account_id,
                         .ack_window = env::milliseconds(s.env, "SIVO_APP_CONTROL_ACK_MS")};
  const OwnApiBackend backend(s, run);
  if (s.http != nullptr && s.server_port != 0) app.backend = &backend;
  std::optional<AppControlRun> ran = run_app_control_tool(app, call.name, call.args);
  if (!ran) return std::nullopt;
  return std::move(ran->text);
}

std::vector<std::string> tool_call_target_paths(std::string_view name, const json& args) {
  std::vector<std::string> out;
  if (!is_file_mutating_tool(name) || !args.is_object()) return out;
  auto add = [&out](std::string_view raw) {
    const std::string trimmed(text::trim(raw));
    if (!trimmed.empty() && std::find(out.begin(), out.end(), trimmed) == out.end()) out.push_back(trimmed);
  };
  if (name == "multi_edit") {
    const auto edits = args.find("edits");
    if (edits == args.end() || !edits->is_array()) return out;
    for (const auto& edit : *edits) {
      if (!edit.is_object()) continue;
      const char* key = edit.contains("file_path") ? "file_path" : "path";
      if (const auto v = edit.find(key); v != edit.end() && v->is_string())
        add(v->get_ref<const std::string&>());
    }
    return out;
  }
  add(call_text_arg(args, "path"));
  return out;
}

bool is_file_mutating_tool(std::string_view name) {
  for (const auto tool : {"write_file", "edit_file", "str_replace", "delete_file", "apply_patch",
                          "multi_edit", "replace_lines", "insert_after_line", "delete_lines"}) {
    if (name == tool) return true;
  }
  return false;
}

std::string tool_gate_prompt(const ToolCall& call) {
  // The arguments as they came: the gate's answer replaces the call, so a masked value would
  // reach the tool as its mask.
  const json attempt = {{"arguments", call.args}, {"name", call.name}};
  static const json catalogue = gate_prompt_catalogue();
  return "<tool_gate>\ntools:\n" + catalogue.dump(-1, ' ', false, json::error_handler_t::replace) +
         "\nattempt:\n```tool\n" + attempt.dump(-1, ' ', false, json::error_handler_t::replace) +
         "\n```\noutput:\n";
}

std::optional<ToolCall> read_gate_answer(std::string_view answer) {
  // One fence of each kind comes off, in this order; what is left is read as it stands.
  std::string_view t = text::trim(answer);
  for (const std::string_view fence : {"```json", "```tool", "```"}) {
    if (t.starts_with(fence)) t.remove_prefix(fence.size());
  }
  if (t.ends_with("```")) t.remove_suffix(3);
  t = text::trim(t);
  json value = parse_json_or_discarded(t);
  if (value.is_array()) value = value.empty() ? json() : json(value[0]);
  if (!value.is_object() || !value.contains("name") || !value["name"].is_string()) return std::nullopt;
  ToolCall call{value["name"].get<std::string>(), value.value("arguments", json::object())};
  return call;
}

namespace {

// The studio, editor, workspace and project tools, asked of the node's own routes as the run's
// account; a path the editor opens is resolved in the run's file scope.
std::optional<std::string> run_workspace_route_tool(ToolExecutorServices& s, RunContext& run,
                                                    const ToolCall& call, const FileToolScope& scope) {
  if (call.name == "studio_catalog")
    return run_json_route_tool(own_api(s, run), "GET", "/api/rarerorid/studio", std::nullopt,
                               "Studio catalog");
  if (call.name == "editor_status")
    return run_json_route_tool(own_api(s, run), "GET", "/api/editors/status", std::nullopt, "Editor status");
  if (call.name == "list_workspaces")
    return run_json_route_tool(own_api(s, run), "GET", "/workspaces", std::nullopt, "Workspace list");
  if (call.name == "create_workspace") {
    const std::string name = call_text_arg(call.args, "name");
    if (text::trim(name).empty()) return "Error: workspace name is required";
    return run_json_route_tool(own_api(s, run), "POST", "/workspaces", json{{"name", name}},
                               "Workspace create");
  }
  if (call.name == "bootstrap_project") {
    std::string kind = call_text_arg(call.args, "kind");
    std::string name = call_text_arg(call.args, "name");
    json body = {{"kind", kind.empty() ? "website" : kind}, {"name", name.empty() ? "Sivo Project" : name}};
    const std::string prompt =
        call.args.contains("prompt") ? call_text_arg(call.args, "prompt") : run.request;
    if (!text::trim(prompt).empty()) body["prompt"] = prompt;
    return run_json_route_tool(own_api(s, run), "POST", "/api/rarerorid/projects/bootstrap", body,
                               "Project bootstrap", std::chrono::seconds(20));
  }
  if (call.name == "open_editor") {
    const std::string raw = call_text_arg(call.args, "path");
    if (text::trim(raw).empty()) return "Error: path is required";
    const auto path = resolve_file_tool_path(scope, raw);
    if (!path) return path.error().message;
    return run_open_editor_tool(own_api(s, run), path->string(), whole_number_arg(call.args, "line", 0),
                                whole_number_arg(call.args, "column", 0));
  }
  return std::nullopt;
}

// The Blender tools in the run's workspace, inside the node's sandbox, as the run's account; the
// answer is their JSON object, indented.
std::string run_blender_tool_text(ToolExecutorServices& s, RunContext& run, const ToolCall& call,
                                  const fs::path& workspace) {
  if (workspace.empty()) return "Error: the Blender tools need the run's workspace, and there is none.";
  const media::BlenderToolServices blender{s.env,          s.clock,          s.data_dir,    s.sandbox,
                                           run.account_id, ::geteuid() == 0, s.blender_runs};
  const json result = media::run_blender_tool(blender, call.name, call.args, workspace, run.cancel_token());
  try {
    return result.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& error) {
    return std::string("The Blender result could not be encoded: ") + error.what();
  }
}

// The image and video tools: an `output_path` is settled inside the run's workspace or worktree
// before anything is generated (a ".." piece, or a path that resolves outside, is refused and no
// folder is made); the route's file is delivered there, or left in the media outputs without one,
// and the delivered file joins the run's written files.
// Every file a media tool delivered joins the run's written files and is announced once.
void note_media_written(ToolExecutorServices& s, RunContext& run, const std::string& path) {
  const std::string text = fs::path(path).lexically_normal().generic_string();
  const auto written = run.written_files.snapshot();
  const bool first = std::find(written.begin(), written.end(), text) == written.end();
  if (first) run.written_files.add(text);
  if (s.file_written) s.file_written(run, text, first);
}

// A build's image and video calls: the asset is placed in the entry page's folder, which must lie
// inside the run's workspace or worktree (the same confinement an output_path meets).
std::string run_build_media_tool(ToolExecutorServices& s, RunContext& run, const ToolCall& call,
                                 const fs::path& root, const fs::path& entry) {
  const fs::path folder = artifact_folder_of(entry);
  if (root.empty() || !path_within_folder(root, folder))
    return "ERROR: " + call.name + " places its asset beside the page in " + folder.string() +
           ", which is outside the run's folder. Nothing was generated.";
  std::vector<std::string> written;
  std::string message = run_build_loop_media_tool(BuildLoopMedia{run_media_tool_services(s, run), entry},
                                                  call.name, call.args, written);
  for (const std::string& path : written) note_media_written(s, run, path);
  if (call.name == "generate_image" && message.starts_with("OK:") && !written.empty())
    append_image_self_review(*s.node, owning_run(run).image_reviews, message, written.back(), run.request,
                             run.bare_request);
  return message;
}

// A build's studio drive: the saved model files are moved into the models folder beside the page,
// which must lie inside the run's folder as for the build's images, and the model is told their
// relative paths.
std::string run_build_studio_tool(ToolExecutorServices& s, RunContext& run, const ToolCall& call,
                                  const fs::path& root, const fs::path& entry) {
  const fs::path folder = artifact_folder_of(entry);
  if (root.empty() || !path_within_folder(root, folder))
    return "ERROR: drive_studio_app moves its models beside the page in " + folder.string() +
           ", which is outside the run's folder. Nothing was driven.";
  const StudioDriveServices drive{
      .probes = s.node->browser_probes(), .port = s.server_port, .cancel = run.cancel_token()};
  std::vector<std::string> written;
  std::string message = run_build_loop_studio_tool(drive, call.args, entry, &written);
  for (const std::string& path : written) note_media_written(s, run, path);
  return message;
}

std::string run_media_generation_tool(ToolExecutorServices& s, const ToolExecution& e, RunContext& run,
                                      const ToolCall& call, const fs::path& root) {
  if (e.build_entry) return run_build_media_tool(s, run, call, root, *e.build_entry);
  const std::string raw(text::trim(call_text_arg(call.args, "output_path")));
  std::string output_path;
  if (!raw.empty()) {
    if (has_parent_dir_component(raw))
      return "Error: output_path '" + raw +
             "' climbs out of the run's folder with \"..\". Nothing was generated; give a path inside the "
             "project, for example images/hero.png.";
    if (root.empty())
      return "Error: output_path needs the run's working folder, and there is none. Nothing was generated.";
    const FileToolScope scope{root, s.data_dir, std::string(), s.home};
    const auto resolved = resolve_file_tool_path(scope, raw);
    if (!resolved) return resolved.error().message + ". Nothing was generated.";
    if (!path_within_folder(root, *resolved))
      return "Error: output_path '" + raw + "' is outside the run's folder " + root.string() +
             ". Nothing was generated.";
    output_path = resolved->string();
  }
  const MediaToolServices media = run_media_tool_services(s, run);
  MediaToolResult made = call.name == "generate_video" ? run_generate_video_tool(media, call.args, output_path)
                                                       : run_generate_image_tool(media, call.args, output_path);
  if (!made.final_path) return made.message;
  note_media_written(s, run, *made.final_path);
  if (call.name == "generate_image")
    append_image_self_review(*s.node, owning_run(run).image_reviews, made.message, *made.final_path,
                             run.request, run.bare_request);
  return made.message;
}

std::string run_page_tool(ToolExecutorServices& s, RunContext& run, const ToolCall& call) {
  const auto screen = std::make_shared<PolicyScreen>(s.outbound.value_or(OutboundPolicy{}));
  if (call.name == "browser_read") {
    const std::string url = call_text_arg(call.args, "url");
    remember_visited_url(&run, url);
    // The browser is the run account's settings' (or this machine's Chromium), on a throw-away
    // profile in the node's private temporary folder.
    fs::path staging = s.data_dir.empty() ? fs::temp_directory_path() : s.data_dir;
    if (auto temp_root = ensure_private_temp_root(s.data_dir)) staging = *temp_root;
    auto read = [&s, &run, staging](const ScreenedUrl& page) -> Result<json> {
      const json settings =
          s.db != nullptr ? integrations::load_integration_settings(*s.db, run.account_id) : json::object();
      const integrations::BrowserConfig config = integrations::browser_config_for_tools(settings, s.env);
      return integrations::read_page_in_browser(config, page, staging / "sivo_previews", ::geteuid() == 0);
    };
    const BrowserReadDeps reader{.screen = screen, .read = read};
    return run_browser_read_tool(reader, url);
  }
  if (s.desktop == nullptr)
    return bracket(call.name, "Error: this node has no desktop to open a browser on.");
  const BrowserOpener open = [&s](const std::string& url) {
    return desktop::open_url_in_browser(*s.desktop, url);
  };
  if (call.name == "browser_open") {
    const std::string url = call_text_arg(call.args, "url");
    remember_visited_url(&run, url);
    const BrowserOpenDeps opener{
        .screen = screen,
        .open = open,
        .capture =
            [&s](const std::string& page, const std::string& pin, const fs::path& target, uint32_t width,
                 uint32_t height, std::chrono::milliseconds limit) {
              return desktop::capture_web_page(*s.desktop, page, pin, target, width, height, limit);
            },
        .uploads = uploads_dir(media_folder_roots(s.env)),
        .clock = &s.clock,
        .limit = env::seconds(s.env, "SIVO_BROWSER_OPEN_TIMEOUT_SECS")};
    return run_browser_open_tool(opener, url);
  }
  // The node's own pages are static files, served without a credential.
  auto serves = [&s](const std::string& path) {
    if (s.http == nullptr || s.server_port == 0) return false;
    const LocalApi api{*s.http, s.server_port, ""};
    return call_local_api(api, "GET", path, std::nullopt, std::chrono::seconds(8), false).ok();
  };
  const StudioOpenDeps studio{.port = s.server_port, .serves = serves, .open = open};
  const std::string target = call_text_arg(call.args, "target");
  if (call.name == "open_studio_app") return run_open_studio_app_tool(studio, target);
  return run_open_rarerorid_tool(studio, target);
}

// The desktop tools: the machine's own desktop is the owner's alone, and the first action on it in
// a run asks the person.
std::string run_computer_call(ToolExecutorServices& s, ToolExecution& e, RunContext& run,
                              const ToolCall& call) {
  if (s.desktop == nullptr || s.http == nullptr)
    return bracket(call.name, "Error: this node has no desktop to drive.");
  // The machine's own desktop is the owner's alone, whatever another account's person agreed to.
  if (run.origin != RunOrigin::owner || run.account_id != kOwnerAccountId)
    return "NOT RUN: " + call.name +
           " drives this machine's desktop, which only the owner's own runs may do.";
  // The first action on the desktop in a run asks the person (or their standing answer).
  if (is_desktop_acting_tool(call.name) && !run.desktop_control_granted) {
    if (auto refused = consent_refusal(
            s, run, call, "control this device's desktop (mouse, keyboard, clipboard and applications)",
            &e.consent_stop))
      return *refused;
    run.desktop_control_granted = true;
  }
  // The application control maps are the run's account's memories.
  RequestContext who;
  who.account_id = run.account_id;
  std::optional<db::MemoryAccess> memory;
  if (s.db != nullptr) memory.emplace(db::MemoryAccess{*s.db, &who, &s.env, &s.clock});
  const ComputerToolDeps deps{own_api(s, run), *s.desktop, s.computer_settle, memory ? &*memory : nullptr,
                              &s.clock, &run};
  return run_computer_tool(deps, call.name, call.args);
}

// The browser session tools, on the run's session (or the run itself) in the node's private
// temporary folder.
std::string run_browser_session_call(ToolExecutorServices& s, RunContext& run, const ToolCall& call) {
  if (s.browser_session == nullptr) return bracket(call.name, "Error: this node has no browser session.");
  fs::path temp_root = s.data_dir;
  if (auto root = ensure_private_temp_root(s.data_dir)) temp_root = *root;
  const BrowserToolDeps deps{
      *s.browser_session,
      run.session_key.empty() ? run.run_id : run.session_key,
      s.outbound.value_or(OutboundPolicy{}),
      s.env,
      s.data_dir,
      temp_root,
      [&s](std::string_view kind, std::string_view detail) { security_event(s, kind, detail); },
      s.locator_store,
      &s.clock,
      &run};
  return run_browser_tool(deps, call.name, call.args);
}

// compute and python: their folders live in the node's private temporary root, never the shared /tmp.
std::string run_compute_call(ToolExecutorServices& s, RunContext& run, const ToolCall& call) {
  if (s.data_dir.empty())
    return "Error: compute needs the node's private temporary folder, and there is none.";
  const auto temp_root = ensure_private_temp_root(s.data_dir);
  if (!temp_root)
    return "Error: compute needs the node's private temporary folder: " + temp_root.error().message;
  return run_compute_tool(call.args, *temp_root, run, s.clock, s.env);
}

std::string run_mcp_call(ToolExecutorServices& s, RunContext& run, const ToolCall& call,
                         const fs::path& root) {
  if (s.http == nullptr || s.mcp_sessions == nullptr) {
    return call.name == "mcp_list_tools" ? "Error listing MCP tools: this node has no HTTP client for MCP."
                                         : "Error calling MCP tool: this node has no HTTP client for MCP.";
  }
  tools::McpTransport transport{*s.http, *s.mcp_sessions, s.env, s.outbound ? &*s.outbound : nullptr};
  McpToolServices mcp{s.env, transport, s.db, s.home};
  // A project's server asks the owner the way every consequential call does.
  mcp.ask_owner = [&s, &call](RunContext& r, const std::string& description) {
    return !consent_refusal(s, r, call, description).has_value();
  };
  return run_mcp_tool(mcp, run, call.name, call.args, root);
}

// The tools that call the node's own API as the run's account (its bearer, never an unnamed local
// caller); none when the call is not one of them.
std::optional<std::string> run_own_api_call(ToolExecutorServices& s, RunContext& run, const ToolCall& call) {
  if ((is_model_tool(call.name) || call.name == "calendar_create_event" || call.name == "open_editor" ||
       call.name == "read_email_inbox" || is_node_route_tool(call.name)) &&
      (s.http == nullptr || s.server_port == 0)) {
    return "Error: the node's own API is not reachable from this run.";
  }
  if (is_node_route_tool(call.name)) return run_node_route_tool(own_api(s, run), call.name, call.args);
  if (call.name == "calendar_create_event") {
    const std::string start = call_text_arg(call.args, "start_iso");
    if (text::trim(start).empty()) return "Error: start_iso is required for calendar_create_event";
    const uint64_t duration = whole_number_arg(call.args, "duration_min", 60);
    return run_calendar_create_event_tool(own_api(s, run), call_text_arg(call.args, "name"),
                                          call_text_arg(call.args, "prompt"), start,
                                          static_cast<uint32_t>(std::min<uint64_t>(duration, UINT32_MAX)));
  }
  // The run's account's own saved mailbox; the answer carries mail text, fenced as outside content
  // by the kernel before the model reads it.
  if (call.name == "read_email_inbox") {
    const uint64_t limit = whole_number_arg(call.args, "limit", 10);
    return run_json_route_tool(own_api(s, run), "GET",
                               "/api/integrations/email/inbox?limit=" + std::to_string(std::min<uint64_t>(limit, 50)),
                               std::nullopt, "Email inbox", std::chrono::seconds(60));
  }
  // The agents routes, asked as the run's account (its bearer), never as an unnamed local caller.
  if (call.name == "list_agents")
    return run_json_route_tool(own_api(s, run), "GET", "/api/agents", std::nullopt, "Agent list");
  if (call.name == "create_agent") {
    json body = call.args;
    if (body.is_object() && !body.contains("parent_id")) body["parent_id"] = "operator";
    return run_json_route_tool(own_api(s, run), "POST", "/api/agents", body, "Create agent", std::chrono::seconds(10));
  }
  if (call.name == "assign_agent_task") {
    const std::string agent = call_text_arg(call.args, "agent_id");
    const std::string task = call_text_arg(call.args, "task");
    if (text::trim(agent).empty() || text::trim(task).empty()) return "Error: agent_id and task are required";
    return run_json_route_tool(own_api(s, run), "POST", "/api/agents/" + http::percent_encode_component(agent) + "/assign",
                               json{{"task", task}}, "Assign task", std::chrono::seconds(15));
  }
  if (is_model_tool(call.name)) {
    const LocalApi api = own_api(s, run);
    const auto known = s.node->model_providers(run.account_id);
    return run_model_tool(api, call.name, call.args, known);
  }
  return std::nullopt;
}

// The tools that need the run's working folder: the shell, the searches, the named folder tools
// and, last, the workspace routes (none when no route carries the tool).
std::optional<std::string> run_folder_tool(ToolExecutorServices& s, ToolExecution& e, RunContext& run,
                                           const ToolCall& call, const fs::path& root,
                                           const ProjectContext& project, bool shell_network) {
  if (is_shell_tool(call.name)) {
    if (s.sandbox == nullptr || s.background_jobs == nullptr)
      return bash_refusal_text(call_text_arg(call.args, "command"), "");
    const ShellToolServices shell{*s.sandbox, *s.background_jobs, s.clock,     s.db,
                                  s.permissions_bypass, s.home,  project.temp_root, shell_network,
                                  s.node.get()};
    return run_shell_tool(shell, run, call.name, call.args, e.working_dir.value_or(root), root);
  }

  const FileToolScope scope{root, s.data_dir, file_scope_request(run), s.home};
  if (is_search_tool(call.name)) return run_search_tool(call.name, call.args, scope, s.clock, s.env);
  if (std::optional<std::string> done = run_named_folder_tool(FolderCall{s, run, call, root, scope}))
    return done;
  return run_workspace_route_tool(s, run, call, scope);
}

// The tools that run outside the file tools' bodies: folderless, desktop, browser session, web, compute, MCP,
// recall, messaging, the node's own API, git, shell, search, the browser, the codebase map and the editor.
// None when the call is a file tool, which the caller runs in the working folder.
std::optional<std::string> run_non_file_tool(ToolExecutorServices& s, ToolExecution& e, RunContext& run,
                                             const ToolCall& call, const fs::path& root,
                                             const ProjectContext& project, bool shell_network) {
  if (is_folderless_tool(call.name)) return run_folderless_tool(s, run, call);
  if (is_computer_tool(call.name)) return run_computer_call(s, e, run, call);
  if (is_browser_session_tool(call.name)) return run_browser_session_call(s, run, call);
  if (is_page_tool(call.name)) return run_page_tool(s, run, call);
  if (call.name == "describe_image") {
    const std::string shown = call_text_arg(call.args, "path");
    const fs::path path = resolve_tool_path_arg(e.working_dir, shown);
    return see_image(*s.node, s.http, shown, path, call_text_arg(call.args, "question"));
  }
  if (is_blender_tool(call.name)) return run_blender_tool_text(s, run, call, root);
  if (is_media_generation_tool(call.name)) return run_media_generation_tool(s, e, run, call, root);
  if (call.name == "drive_studio_app" && e.build_entry) return run_build_studio_tool(s, run, call, root, *e.build_entry);
  if (call.name == "search_components") return run_search_components(call.args);
  if (call.name == "watch_video") {
    // The run's folder (its worktree when it has one) holds files it may watch, as describe_image reads them.
    std::string report = s.node->watch_video(call.args, e.working_dir.value_or(root))
                             .value_or("Could not watch that video: this node cannot watch videos.");
    // The watched video's web address joins the pages the run reached, as a search's results do.
    if (std::optional<std::string> address = watched_video_address(report)) remember_visited_url(&run, *address);
    return report;
  }
  if (call.name == "learn_skill_from_video") {
    return s.node->learn_skill_from_video(call.args).value_or(
        "Did not create a skill from that video: this node cannot watch videos.");
  }
  if (is_web_tool(call.name)) {
    const WebToolServices web{*s.node, s.http, s.outbound ? &*s.outbound : nullptr};
    return run_web_tool(web, run, call.name, call.args);
  }
  if (call.name == "compute" || call.name == "python") return run_compute_call(s, run, call);
  if (is_mcp_tool(call.name)) return run_mcp_call(s, run, call, root);
  if (call.name == "recall_memory")
    return run_recall_memory(s.db, s.env, s.clock, run, call.args, root, *s.node);
  if (is_messaging_tool(call.name)) {
    const MessagingToolServices messaging{s.db,    s.env,  s.http, s.outbound ? &*s.outbound : nullptr,
                                          *s.node, s.clock};
    return run_messaging_tool(messaging, run.account_id, call.name, call.args);
  }
  if (std::optional<std::string> answered = run_own_api_call(s, run, call)) return answered;
  if (is_git_tool(call.name)) {
    const GitToolServices git{s.sandbox, s.data_dir, s.http, s.server_port, s.node.get()};
    const FileToolScope scope{root, s.data_dir, file_scope_request(run), s.home};
    return run_git_tool(git, run, call.name, call.args, e.working_dir.value_or(root), root, scope);
  }
  if (root.empty()) return bracket(call.name, "ERROR: this run has no working folder; no file was touched.");
  return run_folder_tool(s, e, run, call, root, project, shell_network);
}

// What the role's tool policy says of the call: a refusal when it denies the tool (naming the
// tools the role may use for the same job) or when the person refuses the approval it needs; none
// when the call may go on. A call the person was already asked about passes on.
std::optional<std::string> role_policy_refusal(ToolExecutorServices& s, ToolExecution& e,
                                               const ToolCall& call, bool already_asked) {
  const auto profile = tools::role_tool_policy(e.role);
  switch (tools::match_path_pattern_table(profile.rules, call.name, s.permissions_bypass)) {
    case tools::ToolVerdict::allow:
    case tools::ToolVerdict::allow_listed:
      break;
    case tools::ToolVerdict::approval_needed:
      // Approval is asked for here and now rather than left to the model to arrange; a call
      // already approved above passes on.
      if (!already_asked) {
        const std::string what = "run " + call.name + " with " + redact::redact_json_value(call.args).dump();
        const std::string asked = text::utf8_prefix_chars(what, 200);
        if (auto refused = consent_refusal(s, e.run, call, asked, &e.consent_stop)) return *refused;
      }
      break;
    case tools::ToolVerdict::deny: {
      const auto alternatives = tools::allowed_edit_alternatives(e.role, s.permissions_bypass);
      if (is_file_mutating_tool(call.name) && call.name != "delete_file" && !alternatives.empty()) {
        std::string joined;
        for (const auto& a : alternatives) joined += (joined.empty() ? "" : ", ") + a;
        return bracket(call.name, "BLOCKED: " + call.name + " is not permitted for " + e.role +
                                      ". Use one of these instead, they do the same job: " + joined + ".");
      }
      return bracket(call.name, "BLOCKED: " + call.name + " is not permitted for " + e.role + ".");
    }
  }
  return std::nullopt;
}

}  // namespace

ToolCallResult execute_operator_tool_call(ToolExecutorServices& s, ToolExecution& e, ToolCall call) {
  e.consent_stop.reset();
  std::string text = execute_operator_tool(s, e, std::move(call));
  return ToolCallResult{.text = std::move(text), .consent_stop = e.consent_stop};
}

std::string execute_operator_tool(ToolExecutorServices& s, ToolExecution& e, ToolCall call) {
  RunContext& run = e.run;
  if (auto not_run = not_run_if_cancelled(&run, call.name)) return *not_run;
  if (auto inner = tools::unwrap_tool_arguments(call.args)) call.args = std::move(*inner);
  // The app-control tools have no registry row: their arguments are read by their own rules. A
  // repair comes before the screens below, which then see the tool the call now names.
  if (!is_app_control_tool(call.name) && tools::validate_tool_args(call.name, call.args))
    try_gate_repair(s, call);
  // Every road to a tool (the kernel, the phases, the run's own door) passes here.
  if (auto refused = powers_refusal(run, call.name)) {
    security_event(s, "tool_blocked", call.name + ": a run the owner did not start has no shell or desktop");
    return *refused;
  }

  // A registered tool this node cannot carry out is said to be so, not called unknown (the model
  // read its name among the documented tools), and nobody is asked to approve it.
  if (!has_tool_body(call.name) && tools::is_operator_tool(call.name)) {
    return bracket(call.name, "NOT RUN: " + call.name +
                                  " could not run: this node has no way to carry it out. Nothing was done; "
                                  "choose another tool.");
  }

  // Every call with a consequence asks, whatever the app-control bus is set to.
  const auto description = consequence_label(call.name, call.args);
  if (description) {
    if (auto refused = consent_refusal(s, run, call, *description, &e.consent_stop)) return *refused;
  }
  // After the run read outside content, a call that can carry data out asks too. The person
  // answers it for a desktop tool (the clipboard): the one standing answer that covers every tool
  // driving the desktop was given for clicks and keys, not for sending away what outside content
  // may have asked for.
  const bool read_untrusted = run_read_untrusted(run);
  const auto outward = exfiltration_reason(read_untrusted, call.name, call.args);
  if (outward && !description) {
    const bool ask_the_person = classify_tool_consent_kind(call.name) == "desktop_control";
    if (auto refused = consent_refusal(s, run, call, *outward, &e.consent_stop, ask_the_person)) return *refused;
  }
  // What a command can reach is the sandbox's to decide, not its name's: after outside content, a
  // shell command gets the network only when the person agreed to a call that plainly goes out
  // (the screen above asked); any other (an interpreter's one-liner, a script) runs without it.
  const bool shell_network = !read_untrusted || outward.has_value();
  if (std::optional<std::string> applied = dispatch_app_control_call(s, run, call))
    return std::move(*applied);

  if (call.name == "write_file" && text::trim(call_text_arg(call.args, "path")).empty()) {
    return "[write_file] ERROR: write_file requires a path (for example public/index.html). No file was "
           "written; "
           "retry with a real filename and complete content.";
  }
  if (auto problem = tools::validate_tool_args(call.name, call.args)) {
    return bracket(call.name, "VALIDATION FAILED: " + *problem + ". Retry with <tool_call>{\"name\":\"" +
                                  call.name + "\",\"args\":{...}}</tool_call> using the documented schema.");
  }

  if (auto refused = role_policy_refusal(s, e, call, description.has_value() || outward.has_value()))
    return *refused;

  // Where the call works: the worktree, else the run's workspace (its project folder, or a
  // private workspace of the request when that folder is this program's own source).
  ProjectContext project;
  project.request = run.request;
  project.read = run.request_read();
  project.home = s.home;
  // A confined run's project folder is always its workspace.
  if (!s.data_dir.empty() && run.confined_root.empty()) {
    if (auto temp_root = ensure_private_temp_root(s.data_dir)) project.temp_root = *temp_root;
  }
  fs::path root;
  if (run.worktree) {
    root = run.worktree->folder;
  } else {
    const fs::path folder = e.working_dir ? *e.working_dir : run.project_folder;
    if (!folder.empty()) project.project_folder = folder;
    root = choose_run_workspace(project).value_or(fs::path());
  }
  // A file tool's path is mapped to where it lands, and the note tells the model. A relative path
  // keeps its spelling (the file tools anchor it in the same folder); an absolute one that was
  // re-anchored is replaced. A path that climbs out with ".." or starts at "~" is left for the
  // file tools' resolver to refuse or expand.
  std::optional<std::string> path_note;
  if (maps_its_path(call.name) && !root.empty()) {
    const std::string raw(text::trim(call_text_arg(call.args, "path")));
    if (!raw.empty() && !has_parent_dir_component(raw) && !raw.starts_with('~')) {
      auto mapped = map_operator_path(raw, project, run.worktree);
      // describe_image reads no folder of its own: it is handed the file where the run has it.
      if ((mapped.note && is_absolute_path(raw)) || call.name == "describe_image") call.args["path"] = mapped.path;
      path_note = std::move(mapped.note);
    }
  }
  // multi_edit names a file per edit: each is mapped the same way, and its note opens that edit's line.
  const std::vector<std::optional<std::string>> edit_notes =
      call.name == "multi_edit" && !root.empty() ? map_edit_paths(call.args, project, run) : EditNotes();

  const auto targets_written = tool_call_target_paths(call.name, call.args);
  std::optional<std::string> block =
      screens::screen_tool_call(call.name, call.args, run.request, run.worktree.has_value());
  for (const auto& path : targets_written) {
    if (block) break;
    if (auto reason = screens::write_target_reason(path)) block = screens::security_block_message(*reason);
  }
  // Every call that reaches the screens leaves one audit row, passed or refused.
  if (s.db != nullptr) {
    server::auth::write_audit_entry(*s.db, e.role, call.name, screens::audit_args_summary(call.args, block),
                                    block ? "denied" : "allowed", unix_seconds(s.clock.system_now()));
  }
  if (block) {
    security_event(s, "tool_blocked", call.name + ": " + *block);
    return bracket(call.name, *block);
  }
  if (call.name == "write_file") {
    const std::string content = call_text_arg(call.args, "content");
    if (content.size() > kMaxToolFileBytes) {
      return "Error: refusing to write " + std::to_string(content.size()) + " bytes to " +
             call_text_arg(call.args, "path") + "; max per file is " + std::to_string(kMaxToolFileBytes) +
             " bytes";
    }
  }
  if (!has_tool_body(call.name)) {
    return bracket(call.name,
                   "VALIDATION FAILED: unknown tool `" + call.name +
                       "`; choose one of the documented tool names. Retry with <tool_call>{\"name\":\"" +
                       call.name + "\",\"args\":{...}}</tool_call> using the documented schema.");
  }
  if (is_delegation_tool(call.name))
    return bracket(call.name, "BLOCKED: sub-operators start only through the node's tool call path.");
  // The call runs from here on: outside content it brings in counts even when it fails half-way.
  if (tools::brings_outside_content(call.name)) note_untrusted_read(run);
  if (std::optional<std::string> ran = run_non_file_tool(s, e, run, call, root, project, shell_network)) {
    // A content search tells where its path landed, as the file tools do; glob does not.
    if (call.name == "search_content") return prepend_tool_note(std::move(*ran), path_note);
    return std::move(*ran);
  }
  const FileToolScope scope{root, s.data_dir, file_scope_request(run), s.home};
  std::vector<fs::path> targets;
  if (is_file_mutating_tool(call.name)) {
    bool existing = false;
    for (const auto& raw : targets_written) {
      if (auto resolved = resolve_file_tool_path(scope, raw)) {
        std::error_code ec;
        existing = existing || fs::exists(fs::symlink_status(*resolved, ec));
        targets.push_back(std::move(*resolved));
      }
    }
    if (!targets.empty()) {
      const std::optional<std::string> warning = s.node->undo_snapshot(run, targets);
      if (warning && existing) {
        return bracket(call.name,
                       *warning + ". Refusing to modify files without a recoverable undo snapshot.");
      }
    }
  }
  if (auto not_run = not_run_if_cancelled(&run, call.name)) return *not_run;
  // A picture named to read_file is looked at by the vision model, as describe_image looks.
  if (call.name == "read_file") {
    const std::string shown = call_text_arg(call.args, "path");
    if (auto picture = resolve_file_tool_path(scope, shown); picture && vision_image_mime(*picture))
      return see_image(*s.node, s.http, shown, *picture, "");
  }
  const code_checks::CodeCheckServices code_checks = run_code_check_services(s, run);
  const FileToolCall body_call{call.args, scope, &run, &code_checks, &s.file_written, &edit_notes};
  std::string result = tool_bodies().find(call.name)->second(body_call);
  if (!targets.empty()) s.node->undo_written(run, targets);
  return prepend_tool_note(std::move(result), path_note);
}

MediaToolServices run_media_tool_services(ToolExecutorServices& s, const RunContext& run) {
  MediaToolServices media{.http = s.http,
                          .port = s.server_port,
                          .authorization = s.node->operator_authorization(run.account_id),
                          .roots = media_folder_roots(s.env),
                          .clock = &s.clock,
                          .cancel = run.cancel_token(),
                          .reviewer = s.node.get()};
  apply_media_tool_settings(media, s.env);
  return media;
}

code_checks::CodeCheckServices run_code_check_services(const ToolExecutorServices& s, const RunContext& run) {
  code_checks::CodeCheckServices services{s.env, s.script_parser};
  if (s.sandbox != nullptr) services.sandbox = code_checks::shell_sandbox_wrap(*s.sandbox, run.account_id, s.env);
  if (!s.data_dir.empty())
    if (auto temp_root = ensure_private_temp_root(s.data_dir)) services.temp_dir = *temp_root;
  return services;
}

}  // namespace sivo::operator_
