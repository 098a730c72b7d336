// KernelPorts: everything the agent kernel reaches outside itself, as one table of function
// objects: the model call, the one tool executor, the page check of a finished artifact, the
// run's events and the records an ending leaves. The build fills it from the operator's services
// and the node's stores; tests put stand-ins in it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/result.h"
#include "operator/gates/page_verdict.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

using PageCheckVerdict = gates::PageCheckVerdict;

// The record of a finished kernel run (the op_run_finished event is made of it).
struct KernelRunRecord {
  std::string status;
  std::string summary;
  uint32_t turns = 0;
  std::optional<std::string> last_failure;
  std::vector<std::string> files_changed;
  std::optional<nlohmann::json> contract;  // the contract ledger's summary, while it is active
};

// One incident the kernel repaired (a tool_use without its result and the like).
struct KernelIncident {
  std::string kind;
  std::string severity;
  std::string source;
  std::string fingerprint;
  std::string title;
  std::string summary;
  std::optional<std::string> trace_path;
  std::optional<std::string> project_dir;
  std::string suggested_task;
};

struct KernelPorts {
  // One model call with the kernel's request body: the provider's reply, or the failure text
  // ("build cancelled by the user" when the run was cancelled). The kernel retries transient
  // failures itself.
  std::function<boost::asio::awaitable<Result<nlohmann::json>>(const nlohmann::json& body)> call_model;
  // One tool call through the executor, as the given run (the kernel hands each call a child of
  // its run, whose cancel is the call's kill switch): the result text.
  std::function<boost::asio::awaitable<std::string>(std::shared_ptr<RunContext> call_run, std::string tool,
                                                    nlohmann::json args)>
      execute_tool;
  // The page check of a finished page for the request; empty: no checker is installed.
  std::function<boost::asio::awaitable<PageCheckVerdict>(std::filesystem::path page, std::string request)>
      check_page;
  // True while a chat reply holds the model (a paused call waits for it); optional.
  std::function<bool()> interactive_reply_pending;
  // Stores one record of the run with its session (the run-finished record); optional.
  std::function<void(const nlohmann::json& event)> store_event;
  // Records one incident; optional.
  std::function<void(const KernelIncident&)> record_incident;
  // Where incident traces go (the "incidents" folder of the data folder); empty: no traces.
  std::filesystem::path incidents_dir;
  // Takes the texts the person left for this run in the operator inbox (the run's own account's
  // entries only); optional.
  std::function<std::vector<std::string>()> take_user_updates;
  // Takes the run's conversation steer queue (the run's own account's row), leaving it empty;
  // optional.
  std::function<std::vector<std::string>()> take_steer_queue;
  const Env* env = nullptr;  // none: the process's
  // The deadline of one tool call when the builder sets its own; none: the kernel's setting.
  std::optional<std::chrono::milliseconds> tool_deadline;
};

}  // namespace sivo::operator_::kernel
