// The model-directed build loop: one page built as a conversation with the model. Every turn the
// model answers with tool calls from the build-loop tool list; each runs through the build-loop
// tool executor (model_loop_tools.h) and its result goes back into the conversation. Turn 1 must
// write the entry file; the only success is a run_and_verify that passes in the browser. The loop
// stops when the same verification failure keeps repeating, when a missing local asset is never
// made, at its turn limit or its wall clock, and at once when the model call fails. A write's
// body is kept in the conversation only until it is on disk: later requests carry a note in its
// place, and a long result is cut at whole lines with the range it shows. Trace records and the
// run-finished record go to the run's stored events, secrets in them masked by key name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/build_prompt_pieces.h"
#include "operator/kernel/kernel_ports.h"
#include "operator/run/interactive_outcome.h"

namespace sivo::operator_::builder {

// How a failed model call ends an attempt (its non-converged endings begin with
// kModelDirectedIncomplete, run/interactive_outcome.h).
inline constexpr std::string_view kModelLoopCallFailed = "model-directed build tool-loop call failed: ";

// The loop's limits: turns per attempt (SIVO_BUILD_MAX_TURNS), the wall clock of one attempt
// (SIVO_BUILD_LOOP_WALL_SECS) and the attempts of a build (SIVO_BUILD_BEST_OF_N).
struct ModelLoopLimits {
  uint32_t max_turns = 40;
  std::chrono::seconds wall{1800};
  uint32_t attempts = 3;
  uint8_t same_failure_limit = 8;
  uint8_t missing_asset_limit = 4;
};
ModelLoopLimits read_model_loop_limits(const Env& env);

// SIVO_TOOL_LOOP: on unless "0", "false", "no", "off" or "disabled" (any case).
bool tool_loop_enabled(const Env& env);

struct ModelLoopRequest {
  std::shared_ptr<RunContext> run;
  std::string model;
  std::string request;
  std::filesystem::path target;
  BuildPromptPieces pieces;
  bool canvas_build = false;  // the render check is strict
  bool game = false;          // gameplay is verified, and a game may ship on advisory findings
};

struct ModelLoopOutcome {
  std::string status;  // "done", "incomplete", "cancelled", "error"
  std::string text;    // the summary, or the failure text
  uint32_t turns = 0;
  std::vector<std::string> changed_files;
  // The model call failed with an error that another attempt would meet again (a refusal such as
  // an authorisation failure, not a dropped connection).
  bool model_refused = false;
};

// What the loop reaches: the model call, the one tool executor, the run's stored records and its
// reply-pending flag, the environment and the clock (from the build's kernel ports), the browser
// checks of run_and_verify and the preview of added pages.
struct ModelLoopPorts {
  kernel::KernelPorts& kernel;
  SharedBrowserChecks checks;
  // Previews the pages among files a call just added, announcing them on the run's events; none:
  // no preview.
  std::function<boost::asio::awaitable<void>(std::vector<std::string> added)> preview;
};

boost::asio::awaitable<ModelLoopOutcome> run_model_directed_build_loop(ModelLoopPorts& ports,
                                                                       ModelLoopRequest request);

// The system prompt and the first user message of an attempt.
std::string model_loop_system_prompt(std::string_view file_name, const BuildPromptPieces& pieces);
std::string model_loop_first_message(std::string_view request, std::string_view target,
                                     std::string_view file_name, const BuildPromptPieces& pieces);

// The conversation with the body of every write_file call of its assistant messages replaced by a
// note naming the file and its size (the file on disk holds it), and the text blocks that repeat a
// message's calls as "<tool_call>" text dropped where the calls stand as tool_use blocks.
void elide_written_bodies(nlohmann::json& messages);

// A tool result as it enters the conversation: whole up to `limit` bytes, else cut in the middle
// with a notice (a read's view is already cut at whole lines by the executor).
std::string fit_tool_result(std::string_view output, size_t limit);

// The stored trace of one run_and_verify result.
nlohmann::json verify_trace(uint32_t turn, std::string_view output);

}  // namespace sivo::operator_::builder
