// The operator's two read-only recall tools: recall_memory (the account's durable memories for a
// query, and the repository map of the run's project when one can be built) and session_brief
// (the files the run has written so far).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/time.h"
#include "db/database.h"
#include "operator/run/run_context.h"
#include "operator/tools/tool_node.h"

namespace sivo::operator_ {

// The memories are recalled on `clock` (the node's).
std::string run_recall_memory(db::Database* db, const Env& env, const Clock& clock, const RunContext& run,
                              const nlohmann::json& args, const std::filesystem::path& project,
                              ToolNode& node);

std::string run_session_brief(const RunContext& run);

}  // namespace sivo::operator_
