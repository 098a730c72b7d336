// The kernel's stores as a test scripts them: each record the test sets answers as it says; what it
// leaves unset keeps and recalls nothing, as a run without stores does.
#pragma once

#include <functional>
#include <memory>

#include "operator/kernel/run_records.h"

namespace sivo::operator_::testing {

struct RunRecordsScript {
  std::function<std::vector<std::string>()> plan_steps;
  std::function<std::vector<std::string>()> expected_features;
  std::function<std::optional<nlohmann::json>(const std::string& answer)> kept_final_report;
  std::function<void(const ArtifactHandle& handle)> record_evidence;
  std::function<std::optional<std::string>()> honesty_refusal;
  std::function<std::optional<HandleRecheck>()> honesty_check;
  std::function<void(const kernel::KernelCheckpoint& checkpoint)> save_checkpoint;
  std::function<void()> delete_resume_state;
  std::function<boost::asio::awaitable<std::vector<nlohmann::json>>(std::string goal)> recall_memories;
  std::function<std::vector<SessionLearning>()> load_lessons;
  std::function<std::string()> goal_progress;
  std::function<std::optional<std::string>(std::string_view goal)> learned_scaffold_block;
  std::function<std::vector<std::string>()> take_inbox;
  std::function<std::vector<std::string>()> take_steer_queue;
  std::function<void(std::string scope, std::string area, std::string text)> store_learning_memory;
  std::function<void(const nlohmann::json& event)> store_event;
  std::function<void(const kernel::KernelIncident&)> record_incident;
};

class ScriptedRunRecords final : public kernel::RunRecords {
 public:
  RunRecordsScript script;

  std::vector<std::string> plan_steps() override {
    return script.plan_steps ? script.plan_steps() : Base::plan_steps();
  }
  std::vector<std::string> expected_features() override {
    return script.expected_features ? script.expected_features() : Base::expected_features();
  }
  std::optional<nlohmann::json> kept_final_report(const std::string& answer) override {
    return script.kept_final_report ? script.kept_final_report(answer) : Base::kept_final_report(answer);
  }
  void record_evidence(const ArtifactHandle& handle) override {
    if (script.record_evidence) script.record_evidence(handle);
  }
  std::optional<std::string> honesty_refusal() override {
    return script.honesty_refusal ? script.honesty_refusal() : Base::honesty_refusal();
  }
  std::optional<HandleRecheck> honesty_check() override {
    return script.honesty_check ? script.honesty_check() : Base::honesty_check();
  }
  void save_checkpoint(const kernel::KernelCheckpoint& checkpoint) override {
    if (script.save_checkpoint) script.save_checkpoint(checkpoint);
  }
  void delete_resume_state() override {
    if (script.delete_resume_state) script.delete_resume_state();
  }
  boost::asio::awaitable<std::vector<nlohmann::json>> recall_memories(std::string goal) override {
    if (!script.recall_memories) co_return std::vector<nlohmann::json>{};
    auto recalling = script.recall_memories(std::move(goal));
    std::vector<nlohmann::json> hits = co_await std::move(recalling);
    co_return hits;
  }
  std::vector<SessionLearning> load_lessons() override {
    return script.load_lessons ? script.load_lessons() : Base::load_lessons();
  }
  std::string goal_progress() override {
    return script.goal_progress ? script.goal_progress() : Base::goal_progress();
  }
  std::optional<std::string> learned_scaffold_block(std::string_view goal) override {
    return script.learned_scaffold_block ? script.learned_scaffold_block(goal) : Base::learned_scaffold_block(goal);
  }
  std::vector<std::string> take_inbox() override {
    return script.take_inbox ? script.take_inbox() : Base::take_inbox();
  }
  std::vector<std::string> take_steer_queue() override {
    return script.take_steer_queue ? script.take_steer_queue() : Base::take_steer_queue();
  }
  void store_learning_memory(std::string scope, std::string area, std::string text) override {
    if (script.store_learning_memory)
      script.store_learning_memory(std::move(scope), std::move(area), std::move(text));
  }
  void store_event(const nlohmann::json& event) override {
    if (script.store_event) script.store_event(event);
  }
  void record_incident(const kernel::KernelIncident& incident) override {
    if (script.record_incident) script.record_incident(incident);
  }

 private:
  using Base = kernel::RunRecords;
};

// Gives the ports scripted stores and returns their script.
template <typename Ports>
RunRecordsScript& script_run_records(Ports& ports) {
  auto records = std::dynamic_pointer_cast<ScriptedRunRecords>(ports.records);
  if (!records) {
    records = std::make_shared<ScriptedRunRecords>();
    ports.records = records;
  }
  return records->script;
}

}  // namespace sivo::operator_::testing
