// The evidence gates' and the phase evaluator's commands (pytest, a Python script, py_compile,
// `node --check`) run in the node's bubblewrap sandbox: the project folder is the working root and
// the only folder it may write, there is no network, and the process group is killed at the limit.
// Where the sandbox cannot run, nothing runs and the check reads as not started.
#pragma once

#include <cstdint>

#include "autonomy/evidence_gate.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

autonomy::CheckRunner sandboxed_check_runner(server::AppState& state, int64_t account_id);

}  // namespace sivo::background
