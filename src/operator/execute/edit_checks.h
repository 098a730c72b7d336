// The checks of a tool call that changed files, as the execute phase runs them: after each
// write or edit, before the model's next turn, so the model reads an error with its line before
// it writes anything else. The node's port runs them on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "operator/code_checks/post_edit_checks.h"
#include "operator/run/run_context.h"
#include "operator/run_gates/step_checkpoints.h"

namespace sivo::operator_ {
struct OperatorServices;
}

namespace sivo::operator_::execute {

// One call to check: its tool, arguments and final result, and the files it touched, already in
// the run's folder.
struct EditCheck {
  std::string tool;
  nlohmann::json args = nlohmann::json::object();
  std::string result;
  std::vector<std::filesystem::path> paths;
  std::string request;  // the run's request, for the intent check
  // The run's edit identifiers (the words of the Python text its edits inserted), grown by the
  // check; the ship gate reads them. None: the port's own set.
  std::shared_ptr<std::set<std::string>> identifiers;
  // The run's git checkpoints, whose latest committed step's diff a failing check appends; none:
  // nothing is appended. Read on the blocking pool while the phase waits.
  const run_gates::GitCheckpointState* checkpoints = nullptr;
};

// The text with the check's latest committed step's diff after it (unchanged without checkpoints
// or before the first step).
std::string with_step_diff(const EditCheck& check, std::string_view text);

// The checks of a call that really changed files, and the benchmark solution's own tests of a
// Python file whose check passed.
class EditChecks {
 public:
  virtual ~EditChecks() = default;
  virtual boost::asio::awaitable<code_checks::PostEditOutcome> check_edit(EditCheck check) = 0;
  // (passed, report), or none when the file has no such tests. `benchmark_run`: the run's request
  // is a coding benchmark, so any Python file of the run's folder counts. The plain answers: no
  // benchmark tests.
  virtual bool has_benchmark_tests() const;
  virtual boost::asio::awaitable<std::optional<std::pair<bool, std::string>>> benchmark_tests(
      std::filesystem::path file, bool benchmark_run);
};

// The node's checks of one run: the node's check services (script parser, sandbox, private
// temporary folder) for the run's account, on the blocking pool; the benchmark tests through the
// run's own bash tool and its sandbox. The checks keep the run's edit identifiers, so make one per
// run. The node is the one the services table reaches.
std::shared_ptr<EditChecks> node_edit_checks(std::shared_ptr<OperatorServices> services,
                                             std::shared_ptr<RunContext> run);

// The files of a call to check: its target paths resolved in `root` (a relative one joined to
// it), kept only when they lie lexically inside it, each once, in call order.
std::vector<std::filesystem::path> edit_check_paths(const std::vector<std::string>& targets,
                                                    const std::filesystem::path& root);

}  // namespace sivo::operator_::execute
