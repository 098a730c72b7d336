// The application state's operator values, created on first use.
#include "operator/model/operator_state.h"

#include "server/app_state.h"

namespace sivo::operator_ {

OperatorState& operator_state(server::AppState& state) {
  return *state.operator_state.write([](std::shared_ptr<OperatorState>& held) {
    if (!held) held = std::make_shared<OperatorState>();
    return held;
  });
}

}  // namespace sivo::operator_
