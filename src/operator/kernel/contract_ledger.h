// The contract ledger: what a run owes before it may call itself done. Every file the request
// names must exist, be non-empty and have been read back since its latest change; with the second
// ledger, each verifier command the request demands must have passed. The kernel shows the state
// to the model before each call and refuses task_complete at the first unmet item.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/kernel/result_hygiene.h"
#include "operator/verify/file_evidence.h"

namespace sivo::operator_::kernel {

struct RequiredArtifact {
  std::string path;
  // The file's content now and when it was last read back: a rewrite is seen by its bytes, even
  // one of the same size within the file system's time granularity.
  verify::FileEvidence current;
  std::optional<verify::FileEvidence> read;
  bool exists = false;
  bool non_empty = false;
  bool read_since_change = false;
};

struct RequiredCheck {
  std::string name;
  std::optional<std::string> command;
  bool satisfied = false;
};

enum class BlockerKind { missing, empty, unverified, unsatisfied_check };

struct ContractLedger {
  const Env* env = nullptr;
  std::vector<RequiredArtifact> artifacts;
  std::vector<std::string> acceptance_criteria;
  std::vector<RequiredCheck> required_checks;
  std::vector<std::string> verifier_commands;
  std::vector<std::string> blockers;
};

// The verifier commands of the request's check lines: backticked pieces, and the known test
// commands the line names.
std::vector<std::string> verifier_commands_of(std::string_view request);
// The acceptance criteria of a request, at most 8, in order: of its trimmed non-empty lines, the
// text after the first "Acceptance:" of a line holding one, else a whole line whose lower-cased
// text holds "acceptance criteria" or "must ".
std::vector<std::string> acceptance_criteria_of(std::string_view request);

// The ledger of a run: the named files (resolved in `base` when relative) and, with the second
// ledger, the request's acceptance criteria and its verifier commands as required checks.
ContractLedger build_contract_ledger(const Env& env, std::string_view goal,
                                     const std::vector<std::string>& named_files,
                                     const std::optional<std::filesystem::path>& base);

bool contract_ledger_active(const ContractLedger& ledger);
void refresh_contract_ledger(ContractLedger& ledger);
// A read of an artifact marks it read; a shell run of a check's command that succeeded satisfies
// the check. An undecided outcome counts only with an exit status of 0 or a JSON success.
void note_tool_result(ContractLedger& ledger, std::string_view tool, const nlohmann::json& args,
                      std::string_view output, ToolOutcomeKind outcome);
std::string contract_state_block(const ContractLedger& ledger);

struct CompletionBlocker {
  std::string name;
  BlockerKind kind;
};
std::optional<CompletionBlocker> first_completion_blocker(const ContractLedger& ledger);

// The ledger's step of task_complete: reads back the unread artifacts, then the refusal text of
// the first unmet item, or none.
std::optional<std::pair<std::string, BlockerKind>> ledger_completion_step(ContractLedger& ledger,
                                                                          uint32_t iteration = 0);

// The summary for the run's finish record; none while inactive.
std::optional<nlohmann::json> contract_ledger_summary(ContractLedger& ledger);

}  // namespace sivo::operator_::kernel
