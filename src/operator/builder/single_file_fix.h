// The one-file fix: a plain-language instruction for one existing source file is answered by
// asking the model for the whole new file, checking the answer, writing it behind one undo
// snapshot, compiling it, running the tests it answers to and, when asked, the file itself, all in
// the sandbox; a failure is fed back into the next attempt (25 at most). Every way it ends without
// success puts the file back byte for byte with its modification time, so a failed fix leaves
// nothing of its candidates behind. Replies are read by the whole-file writers' one reader with the
// file as found as its baseline; a kept fix's reply leads with the model's short note on the change
// when it gives one in plain prose.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "core/result.h"
#include "operator/builder/impacted_test_sweep.h"
#include "operator/pipeline_steps/step_callables.h"
#include "operator/run/single_file_fixer.h"

namespace sivo::sandbox {
class ShellSandbox;
}

namespace sivo::operator_ {
class VerifiedCommands;
}

namespace sivo::operator_::builder {

inline constexpr int kFixAttempts = 25;

// What the fix reaches outside itself. Every Python child runs through `run_python` (the node's
// sandbox: no network, the allow-listed environment, the folder as its only writable place).
// NodeSingleFileFixer makes the node's; each plain answer is that of a node without the port.
class FixPorts {
 public:
  virtual ~FixPorts() = default;
  virtual const Env& env() const = 0;
  // The model the fix asks; empty: no model is configured.
  virtual std::string model() const = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> call_model(nlohmann::json body) = 0;
  // The interpreter with `args` in `folder` for at most `limit`.
  virtual boost::asio::awaitable<PythonChildRun> run_python(std::filesystem::path folder,
                                                            std::vector<std::string> args,
                                                            std::chrono::milliseconds limit) = 0;
  // The undo snapshot of the paths: a line, which may be a warning; none: nothing taken (the
  // plain one).
  virtual boost::asio::awaitable<std::optional<std::string>> undo_snapshot(std::vector<std::string> paths);
  // Progress notices and file-change events of the run (the plain one drops them).
  virtual void emit(nlohmann::json event);
  // The block of lessons of earlier runs for the instruction (their ids remembered for the run's
  // end); empty: none (the plain one). Blocking.
  virtual std::string prior_experience(std::string_view instruction);
  // Runs blocking work (the syntax check's child, the neighbours' reads, git) off the caller's
  // thread; the plain one runs it in place.
  virtual boost::asio::awaitable<void> run_blocking(pipeline_steps::BlockingTask work);
  // The run's list of commands that verified its work, which a green sweep or suite joins (its
  // closing report names them); none: not kept (the plain one).
  virtual VerifiedCommands* verified_commands();
};

struct FixRequest {
  std::string instruction;
  std::string path;
};

struct FixOutcome {
  bool ok = false;
  std::string message;
  std::vector<std::string> changed;
};

boost::asio::awaitable<FixOutcome> fix_single_file(FixRequest request, FixPorts& ports);

// A kept failure's signature (its first line, digits and addresses made alike) and how often it
// was seen in this fix, counting this time.
class FailureSignatures {
 public:
  std::optional<std::pair<std::string, int>> track(std::string_view failure);

 private:
  std::vector<std::pair<std::string, int>> seen_;
};
std::string escalation_directive(std::string_view kind, int repeats);

// One Python child in the node's sandbox of `folder` (no network, the allow-listed environment,
// the folder its only writable place, the process group ended at the limit); the interpreter is
// SIVO_PYTHON's. Blocking.
PythonChildRun run_python_in_sandbox(sandbox::ShellSandbox& sandbox, const Env& env, int64_t account_id,
                                     const std::filesystem::path& folder,
                                     const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                     std::shared_ptr<CancelToken> cancel = nullptr);

// The node's fix over the node the services table reaches (the run's model call, sandbox and undo
// snapshot).
class NodeSingleFileFixer final : public SingleFileFixer {
 public:
  boost::asio::awaitable<SingleFileFixOutcome> fix_single_file(std::shared_ptr<OperatorServices> services,
                                                               SingleFileFixRequest request) override;
};

}  // namespace sivo::operator_::builder
