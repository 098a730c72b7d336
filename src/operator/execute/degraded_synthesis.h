// The tool-less answer of a run whose execution degraded (an iteration cap, a stuck loop, a model
// backend failure in what it reports as done): the model is asked once more, through the
// operator's direct answer (no tools, the person's learned preferences), for the final answer from
// the task, the research findings and the plan; when no model answers, a run that reports done
// continues from its research findings.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/run/execute_hand_off.h"

namespace sivo::operator_::execute {

struct DegradedRun {
  std::string summary;       // the execute phase's summary as the run maps it
  std::string final_status;  // the run's status word after the mapping
  bool own_source = false;   // the task works on this program's own source
  bool names_its_outputs = false;
  bool changed_files = false;  // the run changed files
};

// The run goes to the synthesis: not own source, outputs not named, and the summary names a cap or
// a stuck loop, or a done run reports a backend failure. A done run that changed files keeps its
// own summary: the words then describe the work, not the execution.
bool degraded_synthesis_due(const DegradedRun& run);

std::string degraded_synthesis_prompt(std::string_view task, std::string_view findings,
                                      std::string_view plan);

struct SynthesisInputs {
  std::string task;
  std::string findings;
  std::string plan;
  // The candidate model names in order (blank and repeated names are skipped).
  std::vector<std::string> models;
  // One tool-free answer of a model to a prompt: its text, or why it failed.
  std::function<boost::asio::awaitable<Result<std::string>>(std::string model, std::string prompt)> answer;
};

struct SynthesisResult {
  std::string summary;
  std::string final_status;          // "done"
  std::optional<std::string> issue;  // the line the research fallback adds
};

// The first candidate's non-blank answer; else, for a run that was "done" with findings, the
// research fallback; else none (the run keeps its state).
boost::asio::awaitable<std::optional<SynthesisResult>> run_degraded_synthesis(SynthesisInputs in,
                                                                              std::string final_status);

// The execute phase's result of a degraded run replaced by the synthesis: completed with the
// answer (or the research fallback and its issue line), the execute-error issue lines dropped.
// False, and the result unchanged, when the run is not degraded or nothing could answer.
boost::asio::awaitable<bool> synthesize_degraded_result(operator_::ExecuteResult& result, SynthesisInputs in,
                                                        bool own_source, bool names_its_outputs);

}  // namespace sivo::operator_::execute
