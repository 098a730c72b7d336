// OperatorState: the operator's values that outlive one call (the model call activity the
// watchdogs and schedulers read). The application state owns one, created on first use, so two
// nodes in one process count their operator calls apart.
#pragma once

#include "operator/operator_model_activity.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorState {
  OperatorModelActivity activity;
};

// The state's operator values; the first caller creates them.
OperatorState& operator_state(server::AppState& state);

}  // namespace sivo::operator_
