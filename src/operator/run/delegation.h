// Delegation to sub-operators: fresh-context operator runs a run starts for pieces of its work,
// each a whole run of its own (its own session, event stream and, when it writes files, its own
// workspace), one level deeper, for the same account, with a cancel flag of its own that also
// goes up with any ancestor's. Two caps bound it, read at every check: how deep runs may nest
// (OPERATOR_MAX_DELEGATION_DEPTH) and how many sub-operators one run may start in its life
// (OPERATOR_MAX_DELEGATION_FANOUT), both 2 by default. Every refusal is a result text beginning
// "REFUSED: ", never an error of the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/env.h"
#include "operator/run/operator_result.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct RunContext;

// A setting read as a positive count: absent, blank, not a number (an optional "+" allowed) or 0
// gives 2.
uint64_t env_positive_count(const Env& env, std::string_view name);

// Admissions per run (keyed by the run's id), removed when the run ends.
class DelegationCounters {
 public:
  // The run's new count (its slot, from 1), or the refusal.
  std::variant<uint64_t, std::string> check(const std::string& run_key, uint64_t depth, const Env& env);
  void forget(const std::string& run_key);

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
};

struct DelegatedChildSpec {
  std::string id;
  std::string role;
  std::string task;
  std::vector<std::string> deliverables;
  bool writes = false;
};

struct DelegatedChildResult {
  std::string id;
  std::string role;
  std::string status;  // "cancelled", "error" or the child run's own status
  std::string report;
};

struct DelegationInputs {
  size_t at_a_time = 1;  // 0 counts as 1
  std::optional<int64_t> conversation_id;
  std::optional<std::string> working_folder;  // the parent's, shared with read-only children
  uint16_t llama_port = 0;
  uint16_t server_port = 0;
  // The calling run's numeric chat tab: a parallel piece's start and end events name it, so they
  // show in the tab that asked for them (else each names its own session).
  std::optional<uint64_t> operator_tab_id;
};

// Two paths name the same place: the shorter one's components are the longer one's first or
// last components.
bool paths_overlap(std::string_view a, std::string_view b);
// The first 12 items joined with ", ", then ", and {n} more".
std::string join_capped_list(const std::vector<std::string>& items);
// Trimmed, quotes stripped, "/" separators, lower case, "." and ".." folded.
std::string normalize_deliverable_path(std::string_view text);
// The note when a child changed files it did not declare (or any file, when it was read-only).
std::optional<std::string> declaration_breach(const DelegatedChildSpec& child,
                                              const std::vector<std::string>& changed);

// The prompt that asks a model to merge branch results into one answer: the goal, the rules,
// then one section per result (its number from 1, id, role, status and report).
std::string build_branch_synthesis_prompt(std::string_view goal,
                                          const std::vector<DelegatedChildResult>& results);

// The result of a child whose run ended with an exception: "was cancelled" when the exception is
// the cancellation of its operation, "panicked" for any other. Never empty.
DelegatedChildResult child_failure_result(const std::string& id, const std::string& role,
                                          std::exception_ptr error);

// Runs the children, `at_a_time` at once, batch after batch; one result per child (refusals
// first, in child order, then the results of the children that ran). Never fails as a whole.
boost::asio::awaitable<std::vector<DelegatedChildResult>> run_delegated_children(
    server::AppState& state, std::shared_ptr<RunContext> parent, std::vector<DelegatedChildSpec> children,
    DelegationInputs inputs);

// One sub-operator run to its end: the slot it was admitted to, its depth and its outcome.
struct SubOperatorOutcome {
  uint64_t slot = 0;
  uint32_t depth = 0;
  OperatorResult result;
};

// Admits one child of `parent` under the caps and runs `task` as a fresh-context sub-operator in
// `inputs.working_folder` (the parent's folder: a single child works where its parent works),
// with its own session, conversation and events. The refusal text when the task is blank or a
// cap refuses it; nothing is started then.
boost::asio::awaitable<std::variant<SubOperatorOutcome, std::string>> run_sub_operator(
    server::AppState& state, std::shared_ptr<RunContext> parent, std::string task, DelegationInputs inputs);
// "sub_operator_result slot=… depth=… status=… iterations=… files_changed=[…] summary=…", the
// summary's white space collapsed and cut to 1200 characters ("..." when cut).
std::string sub_operator_result_line(const SubOperatorOutcome& outcome);

}  // namespace sivo::operator_
