// `sivora --held-out-task TEXT`: the program answers one task with its own operator and exits, as
// the held-out self-change gate (bench/self_fix/p3_self_change_gate.py) runs each candidate build.
// The run works in a private temporary folder of its own (its data folder and its workspace, 0700
// with an unguessable name, removed at the end); nothing listens on a socket and no data folder of
// the person is opened. Its home, knowledge base and learned-skills folder lie in that folder too,
// so nothing the run learns reaches the person's; the set-up's engine cache and Rust toolchain are
// still found, through SIVO_LLAMA_CACHE, CARGO_HOME and RUSTUP_HOME. The model is the gate's: SIVO_GATE_OPERATOR_PORT, an OpenAI-compatible lane
// on loopback serving SIVO_GATE_MODEL, or SIVO_GATE_API, the base address of an OpenAI-compatible
// API serving it. The last line on standard output is one JSON object: status, summary and
// files_changed (paths inside the workspace); the exit status is 0 when the run ended "done".
#pragma once

#include <string>

#include "core/env.h"

namespace sivo::app {

inline constexpr const char* kHeldOutTaskFlag = "--held-out-task";

int run_held_out_task(const Env& env, const std::string& task);

}  // namespace sivo::app
