// The operator tool executor: the one frame every operator tool call passes through. It stops a
// call of a cancelled run, unwraps and checks the arguments (letting the tool gate repair a
// malformed call), asks for consent before outward or irreversible actions, applies the role's
// permission profile and the write-target screen, takes an undo snapshot of the files the call
// will change, and runs the tool body registered under the name. Every answer is a text; the
// executor never fails its caller. It blocks (file work, consent polling): callers run it on the
// blocking pool.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/http_client.h"
#include "core/public_fetch.h"
#include "core/result.h"
#include "core/time.h"
#include "operator/code_checks/check_report.h"
#include "operator/code_search/repo_map.h"
#include "operator/run/run_context.h"
#include "operator/shell/background_shell.h"
#include "operator/tools/app_control_bus.h"
#include "operator/tools/consent_gate.h"
#include "operator/tools/describe_image_tool.h"
#include "operator/tools/file_tools.h"
#include "operator/tools/media_tools.h"
#include "operator/tools/tool_node.h"
#include "providers/model_provider.h"
#include "sandbox/sandbox.h"
#include "tools/mcp/mcp_http.h"

namespace sivo {
class HttpClient;
}
namespace sivo::db {
class Database;
}
namespace sivo::server {
class AppEventSender;
}
namespace sivo::desktop {
class DesktopControl;
}
namespace sivo::browser {
class BrowserSession;
}
namespace sivo::adaptive_locator {
class LocatorStore;
}

namespace sivo::operator_ {
namespace verify {
class BrowserProbes;
}

struct ToolCall {
  std::string name;
  nlohmann::json args;
};

struct ToolExecutorServices {
  const Env& env;
  Clock& clock;
  db::Database* db = nullptr;          // consent rows and security events; none: consent holds the call
  ToolApprovals* approvals = nullptr;  // the node's one-time approval passes
  ConsentWakeups* consent_wakeups = nullptr;            // woken by written approval answers; none: polled
  const server::AppEventSender* chat_events = nullptr;  // where ask_user's question event goes
  // The node's app-control bus to the open windows (they listen on chat_events); none: the
  // app-control tools find no window.
  AppControlBus* app_control = nullptr;
  std::filesystem::path data_dir;                       // refused to every file tool
  std::string home;                                     // what "~/" names
  bool permissions_bypass = false;                      // the node's permissions-bypass switch
  // Keeps what the run's evidence and notes hold of a file a file tool wrote (its measure, and
  // "wrote <path>" the first time). Empty function: only the run's written-files list keeps it.
  WrittenFileRecord file_written;
  // The shell tools' sandbox and the node's background jobs; none: the shell tools refuse.
  sandbox::ShellSandbox* sandbox = nullptr;
  BackgroundShellJobs* background_jobs = nullptr;
  // The node's count of Blender runs (a part of each run's job name); none: each counts from 0.
  std::atomic<uint64_t>* blender_runs = nullptr;
  // The node's outbound HTTP client, its open MCP sessions and the screen every outside address
  // passes; none: the tools that need them refuse.
  HttpClient* http = nullptr;
  tools::McpHttpSessions* mcp_sessions = nullptr;
  std::optional<OutboundPolicy> outbound;
  // The node's own HTTP API (the model and provider tools): its bound port; the run account's
  // bearer and providers come from `node`.
  uint16_t server_port = 0;
  // The node's repository indexes, for what understand_codebase's scan did not cover; none: no note.
  RepositoryIndexCache* repo_index = nullptr;
  // The JavaScript/TypeScript parser of the automatic code checks after a write; none: those files
  // are written unchecked.
  code_checks::ScriptSyntaxParser script_parser;
  // The node's hold on the desktop for the computer tools, and the pause after an input before
  // the screen is looked at again; none: the computer tools refuse.
  desktop::DesktopControl* desktop = nullptr;
  std::chrono::milliseconds computer_settle{650};
  // The node's one long-lived browser for the browser_* session tools; none: they refuse.
  browser::BrowserSession* browser_session = nullptr;
  // What earlier browser clicks taught about pages' controls; none: nothing is learned or re-aimed.
  std::shared_ptr<adaptive_locator::LocatorStore> locator_store;
  // The tool gate, the undo store, the key vault, the node's own API's bearer and providers, the
  // repository map, the browser probes, the web search, the video watcher and the vision lane;
  // the plain one answers as a node without any of them.
  std::shared_ptr<ToolNode> node = std::make_shared<ToolNode>();
};

// How the person's consent stopped a call, and the action it was asked about.
struct ConsentStop {
  ConsentOutcome outcome = ConsentOutcome::denied;
  std::string action;
};

struct ToolExecution {
  RunContext& run;
  std::string role = "operator";
  std::optional<std::filesystem::path> working_dir;
  // The entry page of a build whose image and video calls are placed beside it: an asset asked
  // for without a usable output_path lands in images/ or videos/ of the page's folder under a name
  // of its own, and the model is told the exact relative path to reference; a studio drive's saved
  // models move into models/ there. None: the plain tools.
  std::optional<std::filesystem::path> build_entry;
  // Set by the executor when the person's consent stopped this call (denied, unanswered, or the
  // person took over).
  std::optional<ConsentStop> consent_stop;
};

// One call's answer: the text the model reads, and how consent stopped the call, if it did.
struct ToolCallResult {
  std::string text;
  std::optional<ConsentStop> consent_stop;
};

ToolCallResult execute_operator_tool_call(ToolExecutorServices& services, ToolExecution& execution,
                                          ToolCall call);
// The same call's text alone.
std::string execute_operator_tool(ToolExecutorServices& services, ToolExecution& execution, ToolCall call);

// The services the checks of a file the run wrote run with: the node's environment and script
// parser, cargo in the shell sandbox of the run's account, rustc's output in the node's private
// temporary folder.
code_checks::CodeCheckServices run_code_check_services(const ToolExecutorServices& services,
                                                  const RunContext& run);

// What the image and video tools of a run reach: the node's own port and HTTP client, the run
// account's operator bearer, the media outputs folder, the run's cancel flag, the node's picture
// review and the tools' time limits. The build loop's media placement takes the same.
MediaToolServices run_media_tool_services(ToolExecutorServices& services, const RunContext& run);

// The app-control tools (`app_control` and the bus tools): their result text, or none when the
// call is not one of them (the executor goes on with it). They are offered to models only while
// the node's tool bus is on; a call that names one is answered whatever the switch says.
std::optional<std::string> dispatch_app_control_call(ToolExecutorServices& services, RunContext& run,
                                                     const ToolCall& call);

// True when the executor has a body for the tool: only such tools are offered to models.
bool has_tool_body(std::string_view name);
// delegate_parallel and delegate_sub_operator: they start whole operator runs, so the node's tool
// call path answers them before a call reaches this executor.
bool is_delegation_tool(std::string_view name);

// True for the tools that change files (their `path` is snapshotted before they run).
bool is_file_mutating_tool(std::string_view name);

// The files a file-changing call will touch, as written, trimmed, in argument order, once each:
// multi_edit's `file_path` (else `path`) of each edit, the `path` of the others; none for other
// tools.
std::vector<std::string> tool_call_target_paths(std::string_view name, const nlohmann::json& args);

// The repair prompt the tool gate reads for a failed call.
std::string tool_gate_prompt(const ToolCall& call);

// The gate's answer read as a call: fences removed, a one-element array taken for its element.
std::optional<ToolCall> read_gate_answer(std::string_view answer);

}  // namespace sivo::operator_
