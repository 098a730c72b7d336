// What a page check of an artifact says: it passed, it failed with these errors, or it could not
// run (with why). A check that cannot run is never a pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sivo::operator_::gates {

struct PageCheckVerdict {
  enum class Outcome { passed, failed, not_run };
  Outcome outcome = Outcome::not_run;
  std::vector<std::string> errors;
  std::string reason;  // why it could not run
  // The screenshot the check took of the page, when it took one.
  std::optional<std::string> screenshot;
};

}  // namespace sivo::operator_::gates
