#include "operator/execute/execute_phase.h"

namespace sivo::operator_::execute {

std::string_view execute_end_name(ExecuteEnd end) {
  switch (end) {
    case ExecuteEnd::completed:
      return "completed";
    case ExecuteEnd::failed:
      return "failed";
    case ExecuteEnd::timed_out:
      return "timed_out";
    case ExecuteEnd::cancelled:
      return "cancelled";
    case ExecuteEnd::finished_early:
      return "finished_early";
  }
  return "failed";
}

}  // namespace sivo::operator_::execute
