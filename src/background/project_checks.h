// The evidence gates' and the phase evaluator's commands (pytest, a Python script, py_compile,
// `node --check`) run in the node's bubblewrap sandbox: the project folder is the working root and
// the only folder it may write, there is no network, and the process group is killed at the limit.
// Where the sandbox cannot run, nothing runs and the check reads as not started.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "autonomy/evidence_gate.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::background {

autonomy::CheckRunner sandboxed_check_runner(server::AppState& state, int64_t account_id);

// The resume answer with its page rendered: the page its smoke check found (if any) loaded in
// Chromium by the node's one browser verifier, the same render check the operator's page builds
// use, and the verdict written into `smoke.render`. A page no browser could judge (no Chromium, no
// verifier) stays unrendered: `{"checked": false}`, and the reason is logged.
boost::asio::awaitable<nlohmann::json> with_resume_page_render(server::AppState& state, nlohmann::json answer);

}  // namespace sivo::background
