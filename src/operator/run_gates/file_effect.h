// Whether the run's task changes files, as the run's request read says.
#pragma once

#include "operator/run/run_context.h"

namespace sivo::operator_::run_gates {

// Whether the run's request read says the task changes files. Outside a run there is no read: the
// answer is no, and the first such question in the process is logged as undecided.
bool task_is_effect_on_files(const RunContext* run);

}  // namespace sivo::operator_::run_gates
