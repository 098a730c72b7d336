// The ship gate of a code task with edits, checked from outside the model before it may end as
// done: names an edit brought into a Python file that will fail when the code runs although the
// file parses, and the project's test runner against the baseline the run took when it started
// (the tests the change broke, fixed, or left failing). A finding is a NOT DONE message that shows
// the run's cumulative change; no message lets the ending go on. A refusal after which nothing
// changed counts toward its kind's limit (two such repeats switch that check off), and after six
// refusals the gate says nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "operator/execute/run_kinds.h"

namespace sivo::operator_::execute {

// A refusal of the gate, to be kept in the node's incident ledger.
struct ShipGateIncident {
  std::string kind;
  std::string fingerprint;
  std::string title;
  std::string summary;
};

// The gate's memory over one execute phase.
struct ShipGateMemory {
  // Refusals not yet written to the incident ledger (the phase takes them after each gate run).
  std::vector<ShipGateIncident> incidents;
  std::optional<uint64_t> last_change_hash;
  uint32_t undefined_name_repeats = 0;
  uint32_t test_repeats = 0;
  uint32_t refusals = 0;
  bool progress_noted = false;
};

// What the run's flags become after a test verdict of the gate.
struct ShipGateFlags {
  bool verified_after_mutation = false;
  bool verification_unavailable = false;
};

// (name, line) pairs a Python file loads but never binds.
using UndefinedNames = std::function<std::vector<std::pair<std::string, uint64_t>>(const std::string& file)>;

// The undefined-name part: a message for names on lines the run's edits added (or in
// `edit_identifiers`), which also clears the verified flag. Blocking (git, the interpreter).
// `base`: the commit the run's changes are read against (its step commits hold them); empty: the
// working tree against the index.
std::optional<std::string> ship_gate_undefined_names(const std::vector<std::string>& written,
                                                     const std::string& base,
                                                     const std::set<std::string>& edit_identifiers,
                                                     const UndefinedNames& undefined, ShipGateMemory& memory,
                                                     ShipGateFlags& flags);

// True when the test part should run: a baseline exists, the gate is not spent and test refusals
// have not repeated twice.
bool ship_gate_tests_apply(const std::optional<TestLines>& baseline, const ShipGateMemory& memory);

// The test part over the runner's verdict now (none: no verdict, which lets the ending go on).
// Blocking (git for the change hash and text).
std::optional<std::string> ship_gate_tests(const std::string& runner, const TestLines& baseline,
                                           const std::optional<TestLines>& now,
                                           const std::vector<std::string>& written, const std::string& base,
                                           uint32_t iteration, ShipGateMemory& memory, ShipGateFlags& flags);

}  // namespace sivo::operator_::execute
