// The agent kernel: carries one operator build from its goal to a checked result, one model turn
// at a time. Each turn asks the model for tool actions, screens each call, runs it through the
// one tool executor under a deadline and feeds the result back, paired with its call; a claim of
// completion is held to the requested files and the page check before it is accepted. Every
// ending records the run's op_run_finished event once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "operator/kernel/kernel_ports.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

struct KernelRequest {
  std::shared_ptr<RunContext> run;
  std::string raw_goal;
  // The goal after its heading: the run's request as the run cleaned it where it started. Empty:
  // a kernel given its goal alone cleans `raw_goal` once before its first turn. Every later reading
  // of the goal takes this text and never cleans it again.
  std::string goal;
  // What was made for the artifact before the kernel starts, with its exact paths: told to the
  // model in the first request after the goal, kept out of the goal the request is read from.
  std::string asset_block;
  std::string model;
  std::optional<std::filesystem::path> primary_artifact;
  uint16_t model_port = 0;
  uint16_t app_port = 0;
  // An artifact build the clean build loop handed over: each turn offers the short fixed tool list
  // (the narrow one for a page) in place of the kernel's own definitions.
  bool clean_build = false;
};

struct KernelOutcome {
  bool ok = false;     // success (a ship, possibly partial) or failure
  std::string text;    // the closing text
  std::string status;  // "done", "partial", "incomplete", "error" or "cancelled"
  uint32_t turns = 0;
  std::vector<std::string> touched_files;
  nlohmann::json transcript = nlohmann::json::array();
  // The deterministic repairs the kernel made to its page, each once, in order.
  std::vector<std::string> repairs;
};

inline constexpr std::string_view kBuildCancelled = "build cancelled by the user";
// The mark a closing text carries when the page check could not run.
inline constexpr std::string_view kUncheckedMark = "[unchecked]";

// The tool definitions a kernel turn offers: the build-loop tools the executor can run, and
// task_complete.
nlohmann::json kernel_tool_definitions();

// The op_run_finished event of a record (summary cut to 900 characters in the middle, the last
// failure to 700), with the run's rich final report unless SIVO_OPERATOR_RICH_FINAL_REPORT turns
// it off (the contract's required checks among its verification lines): `kept`, the report kept for
// the record's summary, when there is one, else one composed from the record.
nlohmann::json run_finished_event(const KernelRunRecord& record, const Env& env = ProcessEnv::instance(),
                                  const std::optional<nlohmann::json>& kept = std::nullopt);

boost::asio::awaitable<KernelOutcome> run_agent_kernel(KernelPorts& ports, KernelRequest request);

}  // namespace sivo::operator_::kernel
