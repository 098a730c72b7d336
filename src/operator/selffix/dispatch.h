// The self-fix pass: the open incidents replayed and promoted, then every pending incident handed
// to a self-fix run when a reproducer is known for it, or noted with why not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "db/database.h"
#include "operator/selffix/incident_ledger.h"
#include "operator/selffix/registry.h"
#include "operator/selffix/replay.h"
#include "operator/selffix/self_fix_run.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {
struct OperatorJobs;
}

namespace sivo::operator_::selffix {

// Where a pass finds each incident's reproducer and the fixer's instructions: the self-fix
// registry, or only the self-change gate's proof plant of one mode (so a pass that proves the gate
// never repairs a registry incident, and the node's own pass never takes up a plant incident).
enum class ReproducerSource { registry, gate_plant_apply, gate_plant_repair };

std::vector<SelfFixOutcome> dispatch_self_evolution(db::Database& db, const SelfFixHost& host,
                                                    const SelfFixConfig& config, ReproducerSource source,
                                                    const RunFixer& run_fixer);

// The node's sandbox, private temporary root and environment, for self-fix.
SelfFixHost node_self_fix_host(server::AppState& state, const Env& env);

// Whether an operator run the person started has not ended (the live operator record or the
// default job): no self-fix pass starts then.
bool foreground_operator_run_active(OperatorJobs& jobs);

// One self-fix tick of the node (blocking): the first pending incident with a registry row that
// can repair it picks the row; the operator is its fixer.
std::vector<SelfFixOutcome> run_self_fix_tick(server::AppState& state, const Env& env);

}  // namespace sivo::operator_::selffix
