#include "operator/run_gates/file_effect.h"

#include <mutex>

#include "core/log.h"

namespace sivo::operator_::run_gates {

bool task_is_effect_on_files(const RunContext* run) {
  if (run != nullptr) return run->request_read().changes_files == Tristate::yes;
  static std::once_flag logged;
  std::call_once(logged, [] {
    log::out(
        "[RequestRead] task_is_effect_on_files was asked outside a run, where no read exists - answering no "
        "because nothing was decided, not because the answer is no");
  });
  return false;
}

}  // namespace sivo::operator_::run_gates
