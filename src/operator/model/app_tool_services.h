// The tool executor's services over the node's application state: its database, the operator
// state's approval passes and undo store, the data folder the file tools never touch, and the
// home folder from the environment.
#pragma once

#include "operator/run/node_reach.h"
#include "operator/tools/tool_executor.h"
#include "operator/tools/undo_store.h"

namespace sivo {
class HttpClient;
}
namespace sivo::lanes {
struct LaneRuntimeState;
}
namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorState;

// The node's tool gate asked once: its lane started by the node's lane supervisor on first need,
// the port, time limit and request members of the operator state. None when the node has no lanes
// or no HTTP client, or the gate gave no answer. Blocking.
std::optional<std::string> ask_node_tool_gate(OperatorState& op, lanes::LaneRuntimeState* lanes,
                                              HttpClient* http, const std::string& prompt);

ToolExecutorServices operator_tool_services(server::AppState& state, const Env& env, Clock& clock);

// The node's one JavaScript and TypeScript parser, which the automatic code checks run on the
// files the operator writes or edits.
code_checks::ScriptSyntaxParser node_script_parser();

// The code checks' services of a run on the node `node` reaches, as its tool calls have them: the
// environment, the node's script parser, its shell sandbox (the run account's HOME inside it; none
// for a node without a database file) and its private temporary root.
code_checks::CodeCheckServices node_code_check_services(const NodeReach& node, const Env& env,
                                                        const RunContext& run);

// The undo roots of a run: its working folder (worktree or project), the folders of its account's
// other live runs and, for the owner, the node's own folders; never "/" or the home folder itself.
// `owner_roots`: the node's own folders; `live`: the working roots of the node's live runs.
std::vector<std::filesystem::path> run_undo_roots(const std::vector<std::filesystem::path>& owner_roots,
                                                  const LiveRunRoots* live, const RunContext& run,
                                                  const std::string& home);

}  // namespace sivo::operator_
