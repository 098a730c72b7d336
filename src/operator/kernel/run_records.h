// RunRecords: what the agent kernel reads from and leaves in the node's stores for one run — the
// plan and expected features the run registered, its resume checkpoint, the memories and lessons
// of earlier runs, its goal tree, the messages the person left for it, the evidence of its calls,
// and the events, incidents and learning it records. The node's stores implement it
// (builder/node_kernel_ports.cpp); the base keeps nothing and recalls nothing, which is what a run without
// stores gets, so a test overrides only what it looks at.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "operator/run/evidence_watch.h"
#include "operator/run/learning_store.h"

namespace sivo::operator_::kernel {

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

// The durable checkpoint of a run in progress, saved on the first turn and every third.
struct KernelCheckpoint {
  uint32_t iteration = 0;
  std::string findings;
  std::string plan;
  std::string notes;
};

class RunRecords {
 public:
  virtual ~RunRecords() = default;

  // The steps the operator run planned for this request and the features it expects a person to
  // look for.
  virtual std::vector<std::string> plan_steps() { return {}; }
  virtual std::vector<std::string> expected_features() { return {}; }
  // The rich final report kept for an answer of the run's account (its JSON), when one is.
  virtual std::optional<nlohmann::json> kept_final_report(const std::string& /*answer*/) {
    return std::nullopt;
  }
  // Registers what an executed call left that can be checked again (a file written, a command's
  // exit code, a page fetched) with the run's evidence.
  virtual void record_evidence(const ArtifactHandle& /*handle*/) {}
  // The run's evidence checked again at a completion claim: the reason to refuse it when nothing
  // the run left holds up now; none when something does or the run keeps no evidence.
  virtual std::optional<std::string> honesty_refusal() { return std::nullopt; }
  // The whole re-check (what holds, what lapsed, the refusal); none when the run keeps no
  // evidence here, and the refusal is then asked of honesty_refusal.
  virtual std::optional<HandleRecheck> honesty_check() { return std::nullopt; }
  // Saves the run's resume checkpoint for its task (phase "execute", status "active").
  virtual void save_checkpoint(const KernelCheckpoint& /*checkpoint*/) {}
  // Removes the task's resume state at an ending that leaves nothing to resume.
  virtual void delete_resume_state() {}
  // The memories recalled for the goal from the operator's scope (JSON hits with "area" and
  // "value"), read for the lessons of past runs; nothing when the recall fails.
  virtual boost::asio::awaitable<std::vector<nlohmann::json>> recall_memories(std::string /*goal*/) {
    co_return std::vector<nlohmann::json>{};
  }
  // The learning store's lessons, some of which go into the system text as proven approaches and
  // failure patterns.
  virtual std::vector<SessionLearning> load_lessons() { return {}; }
  // The run's account's learned scaffold for the goal's class of work, as a prompt block; nothing
  // while the base scaffold applies or the learned one does not pass the screen.
  virtual std::optional<std::string> learned_scaffold_block(std::string_view /*goal*/) { return std::nullopt; }
  // The task's run memory (its goal tree and ledger), the third message of the first request when
  // not empty.
  virtual std::string goal_progress() { return {}; }
  // The messages the person left for the run while it works, taken out of the inbox, and the
  // run's conversation steer queue (its own account's row), each left empty.
  virtual std::vector<std::string> take_inbox() { return {}; }
  virtual std::vector<std::string> take_steer_queue() { return {}; }
  // Keeps one memory row of the node's own learning: the scope ("operator" for the operator's
  // lessons, "sivo" for the assistant's own situation), its area and the text; later runs and
  // chats recall it.
  virtual void store_learning_memory(std::string /*scope*/, std::string /*area*/, std::string /*text*/) {}
  // Stores one record of the run with its session (the run-finished record).
  virtual void store_event(const nlohmann::json& /*event*/) {}
  // Records one incident.
  virtual void record_incident(const KernelIncident& /*incident*/) {}
};

}  // namespace sivo::operator_::kernel
