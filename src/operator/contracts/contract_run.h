#pragma once

#include <boost/asio/awaitable.hpp>

namespace sivo::operator_::contracts {

struct ContractRun;
using ContractPhase = boost::asio::awaitable<void> (*)(ContractRun&);
using ContractGate = bool (*)(const ContractRun&);

}  // namespace sivo::operator_::contracts

// What one contract check after an operator run reads and rewrites. The checks run one after
// another on the run's task once the run has returned: each recognises its own task shape from the
// request, finds the folder the run worked in, runs what the run made (always through
// `run_python_async`, in the run account's sandbox), and may repair it, rewriting the outcome's
// summary, status and changed files. All of them share one time budget and stop between steps
// when the run is cancelled or the budget is spent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/time.h"
#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_::contracts {

// The model the run used, for re-drives of one file.
struct RedriveModel {
  std::string model;
  uint16_t model_port = 0;
  uint16_t server_port = 0;
};

struct ContractRun {
  server::AppState& state;
  std::shared_ptr<RunContext> run;
  OperatorResult& result;
  RedriveModel redrive;
  const Clock* clock = &SystemClock::instance();
  // The end of the budget the checks share, on `clock`.
  std::chrono::steady_clock::time_point deadline;
  // The request passes `is_code_task` (the gate of the code-only checks).
  bool code_task = false;
  // Set by a check whose contract holds (at once or after its repair): the frame then applies the
  // success rule with the row's verified line.
  bool contract_met = false;
  // Set by a check that wants one more round of itself (within its row's round limit).
  bool another_round = false;
  // Set by a check that found the task's contract broken and could not repair it: the frame adds
  // it to the summary, so nothing after the checks (a rescue of a file that merely compiles) calls
  // the run finished.
  std::string unmet;

  // The request as the operator got it (recognition reads it) and without its pasted context.
  const std::string& request() const { return run->request; }
  const std::string& core_request() const { return run->core_request; }
  // The run was cancelled or the budget is spent: no further step starts.
  bool stopped() const;
  bool cancelled() const;
  // What is left of the budget (zero once spent).
  std::chrono::milliseconds remaining() const;
  // `wanted`, cut to what is left of the budget.
  std::chrono::milliseconds within_budget(std::chrono::milliseconds wanted) const;
  // A progress label (`op_thinking`) on the run's panel.
  void label(std::string text) const;
};

// The driver's gates.
bool always(const ContractRun& run);
bool code_task_only(const ContractRun& run);

// Success rule: a run that ended "error", "needs-input", "incomplete" or "timeout" whose contract
// holds is "done", its summary the verified line, a blank line and the old summary trimmed. Any
// other status, and its summary, stay as they are.
void apply_success_rule(OperatorResult& result, std::string_view verified_line);

// Changed-files rule: `path` joins `files_changed` unless that exact text is listed already.
void note_changed_file(OperatorResult& result, const std::filesystem::path& path);

// The folder a run's program lives in, as the request and the changed files say: the parent of
// the first changed `.py` file that has one (when that folder is missing, no later file is tried),
// else the first request token (split at white space, ";" and ",", trimmed of quotes, brackets,
// periods and backquotes) that begins with "/" and names an existing folder.
std::optional<std::filesystem::path> find_work_dir(std::string_view request,
                                                   const std::vector<std::string>& files_changed);

// The request split where a file name ends (white space and "(", ")", ",", ":", ";", "[", "]"),
// each piece trimmed of quotes, periods and backquotes; empty pieces left out.
std::vector<std::string_view> file_name_tokens(std::string_view request);

// `find_work_dir`, taken only when it lies inside the run's workspace or worktree and holds a file
// this run changed (its outcome's changed files or the files it wrote): any other named folder, "/"
// among them, is never a check's working folder.
std::optional<std::filesystem::path> work_folder(const ContractRun& run);

// A file's text before a repair, kept to put it back: none when the file did not exist.
struct KeptFile {
  std::filesystem::path path;
  std::optional<std::string> bytes;
};
// The text of a file that holds valid UTF-8; none when it is missing, unreadable or not text.
std::optional<std::string> read_text_file(const std::filesystem::path& path);
bool write_text_file(const std::filesystem::path& path, std::string_view text);
KeptFile keep_file(const std::filesystem::path& path);
// Writes the kept bytes back (or removes a file that did not exist); false when that failed.
bool restore_file(const KeptFile& kept);

// One file handed back to the model with a focused instruction (the node's one-file fix), for at
// most `limit` and what is left of the budget. When the limit passes or the run is cancelled the
// re-drive is cancelled and joined, so nothing of it still writes when the caller re-checks or
// reverts. The checks judge only by the file afterwards; a node without a one-file fix does
// nothing here.
boost::asio::awaitable<void> redrive_file(ContractRun& run, std::string instruction, std::filesystem::path file,
                                          std::chrono::seconds limit);
// How a re-drive ended: `done` when the fix ran to its own end within its limit and reported no
// error; `touched` the files it reported changing (none when it did not end).
struct RedriveOutcome {
  bool done = false;
  std::vector<std::string> touched;
};
// `redrive_file`, telling how the re-drive ended.
boost::asio::awaitable<RedriveOutcome> redrive_file_outcome(ContractRun& run, std::string instruction,
                                                            std::filesystem::path file,
                                                            std::chrono::seconds limit);

// The time the checks of one run share, from `SIVO_CONTRACT_CHECKS_BUDGET_SECS`.
std::chrono::seconds contract_checks_budget(const Env& env);

}  // namespace sivo::operator_::contracts
