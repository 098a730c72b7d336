// OperatorState: the operator's values that outlive one call (the model call activity the
// watchdogs and schedulers read, the tool approval passes, the undo store). The application
// state owns one, created on first use, so two nodes in one process keep them apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "db/stores/helper_trial_ledger.h"
#include "lanes/aux_lanes.h"
#include "operator/code_search/repo_map.h"
#include "operator/model/operator_model_activity.h"
#include "operator/model/permission_bypass.h"
#include "operator/run/build_names.h"
#include "operator/run/node_reach.h"
#include "operator/run/operator_progress.h"
#include "operator/shell/background_shell.h"
#include "operator/tools/app_control_bus.h"
#include "operator/tools/consent_gate.h"
#include "operator/tools/held_provider_keys.h"
#include "operator/tools/undo_store.h"
#include "sandbox/sandbox.h"
#include "tools/mcp/mcp_http.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

namespace run_gates {
class PageVerdicts;
}
namespace builder {
class BehaviorVerdicts;
}

// The context mode the chat last dispatched operator work with (kernel/chat_context_mode.h reads
// and writes it): 0 automatic, 1 maximum, 2 a manual window of `manual_chars`.
struct DispatchedContextMode {
  mutable std::mutex mutex;
  int mode = 0;
  uint64_t manual_chars = 0;
};

// The intent sentences a node showed lately, newest last (execute/intent_sentences.h keeps at most
// 128), so a sentence a call carries is shown once among them.
struct RecentIntentSentences {
  std::mutex mutex;
  std::deque<std::string> sentences;
};

struct OperatorState {
  OperatorModelActivity activity;
  ToolApprovals approvals;              // one-time approval passes of operator tool calls
  ConsentWakeups consent_wakeups;       // the approval route wakes the waiting consent through it
  AppControlBus app_control;            // control requests to the open app windows, and their answers
  PermissionBypass bypass;              // the owner's time-bounded loosening of the tool screens
  UndoStore undo;                       // the undo steps of file changes, per account
  LiveRunRoots live_run_roots;          // where each account's live runs work, which its undo may restore
  tools::McpHttpSessions mcp_sessions;  // the open MCP web sessions, kept for the process's life
  RepositoryIndexCache repo_index;      // repository indexes for repo maps, per root
  OperatorProgress progress;            // the newest step-progress words of the node's runs
  DispatchedContextMode context_mode;   // the chat's last dispatched context mode
  RecentIntentSentences intent_sentences;
  BuildNames build_names;  // the names of the sites each conversation's runs finished
  // The keys of provider sentences the chat took out of messages, until their runs take them.
  HeldProviderKeys held_provider_keys;
  // The verdicts of unchanged pages that every run's page check and behaviour verifier reuse, made
  // on first use (builder::node_page_verdicts, builder::node_behavior_verdicts).
  std::mutex verdicts_mutex;
  std::shared_ptr<run_gates::PageVerdicts> page_verdicts;
  std::shared_ptr<builder::BehaviorVerdicts> behavior_verdicts;
  // When the kernel last reported a routing defect (Unix seconds, 0: never): one window per node.
  std::atomic<int64_t> routing_defect_reported_at{0};
  // The tool gate's lane port, the time one completion may take, and members merged over its
  // completion requests (empty in the node; a test holds the tiny model's answers to a grammar
  // with them).
  uint16_t tool_gate_port = lanes::kToolGateLanePort;
  // The node's copy of the helper-trial ledger as last read: the tool gate, the chat's pre-think
  // read and the memory judge look here before they ask their helper model.
  db::HelperLedgerCache helper_ledger;
  std::chrono::milliseconds tool_gate_limit{8000};
  nlohmann::json tool_gate_request_extra = nlohmann::json::object();
  std::mutex sandbox_mutex;
  std::unique_ptr<sandbox::ShellSandbox> sandbox;  // made on first use, probed once
  std::atomic<uint64_t> blender_runs{0};  // the Blender tools' runs, a part of each job's name
  // Declared after the sandbox its jobs use, so it ends (cancelling and joining them) first.
  BackgroundShellJobs background_jobs;  // the shell tools' background jobs
};

// The state's operator values; the first caller creates them.
OperatorState& operator_state(server::AppState& state);
// The same values of the node `node` reaches; none for a reach of no node.
OperatorState* operator_state(const NodeReach& node);

// The node's data folder, where its database file lies; empty for a node without one on disk.
std::filesystem::path node_data_dir(const NodeReach& node);
// The node's one shell sandbox (the operator's values hold it), made on first use with `env` and
// the home folder it names, as the tool calls have it; none for a node whose database is not a
// file on disk.
sandbox::ShellSandbox* node_shell_sandbox(const NodeReach& node, const Env& env);

// The node's sandbox of commands (made on first use, with the node's environment, its data folder and
// HOME); none for a node whose database is not a file on disk.
sandbox::ShellSandbox* node_shell_sandbox(server::AppState& state);
// The same of the node `node` reaches (the environment of its account state).
sandbox::ShellSandbox* node_shell_sandbox(const NodeReach& node);

// The node is stopping: every live operator run is cancelled (its shell step's process group and
// its browser are killed, its provider call ends) and every background shell job with them, so
// the stop goes on without waiting for their limits. Returns the number of runs cancelled.
size_t cancel_operator_work_for_stop(server::AppState& state);

}  // namespace sivo::operator_
