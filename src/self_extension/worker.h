// The self-extension worker: one tick takes the oldest runnable job off the queue and either has a
// new tool written, proved and installed, or has an existing tool improved without ever leaving a
// broken one in place. Drafts live in a private work folder; only a draft whose own check passed
// in the sandbox, and whose check also fails on a gutted copy of it, is copied to the tools
// folder, where it is checked again. The switch is re-read before every step that starts
// something, so turning it off (or moving it) stops a run at its next step.
#pragma once

#include <filesystem>
#include <optional>

#include "core/env.h"
#include "core/time.h"
#include "db/database.h"
#include "db/feature_switch.h"
#include "self_extension/broker.h"
#include "self_extension/task_queue.h"
#include "self_extension/tool_builder.h"

namespace sivo::self_extension {

struct WorkerServices {
  db::Database* db = nullptr;
  const Env* env = nullptr;
  BrokerHost host;
  BuilderSettings builder;
  std::filesystem::path tools_folder;
  const Clock* clock = &SystemClock::instance();  // the attempts' and proofs' time stamps
};

db::FeatureSwitchDecision resolve_self_extension_switch(db::Database& db, const Env& env);

// Runs at most one job: none when the switch is off or nothing is runnable (blocking).
std::optional<SelfExtensionAttempt> run_self_extension_tick(const WorkerServices& services);
SelfExtensionAttempt run_self_extension_job(const WorkerServices& services, const SelfExtensionTask& job);

// Copies every file and folder; the failure sentence, or empty.
std::string copy_tool_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace sivo::self_extension
