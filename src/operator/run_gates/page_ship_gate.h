// The structural look at a finished page before it ships as done: files its own links name that
// were never created, and a page that calls a local /api route with no server beside it to answer.
// Either makes the ship "partial", with the reason in words for the person.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/local_refs.h"

namespace sivo::operator_::run_gates {

struct ShipGateOutcome {
  std::optional<std::string> reason;
  std::string status = "done";        // "done" or "partial"
  std::optional<std::string> detail;  // longer material for the report (the browser look's narration)
  // What is still wrong with the artifact itself, in words fit to be fed back to the model as its
  // next brief; absent when the gate named nothing the model can mend (no check reached a verified
  // pass, or a check could not run on this machine).
  std::optional<std::string> fault;
};

using operator_::missing_local_refs;

// The page calls a route of its own server ("fetch('/api..." or a quoted "/api/").
bool calls_local_api(std::string_view page_text);

// The structural checks of a finished artifact: done for no artifact or one that is not a page.
ShipGateOutcome run_structural_ship_gate(const std::optional<std::filesystem::path>& artifact);

}  // namespace sivo::operator_::run_gates
