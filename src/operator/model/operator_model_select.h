// The choice of the operator's model: the run's enforced model, the operator agent's model, the
// model settings, or the largest suitable model file in the operator model folders; the loopback
// port that serves the chosen model; and the support model setting. Also the name rules these
// choices use (size in billions, small models, installed models).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/request_context.h"
#include "lanes/lane_ports.h"
#include "providers/call_scope.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

struct NodeReach;

struct RunContext;

// The parameter count in billions of the first word that states a positive one ("14b", or
// "360m" as 0.36, after lower-casing and turning ( ) + , - / : [ ] _ @ into blanks); none when no
// word states one.
std::optional<double> model_params_billions(std::string_view name);

// True when the name states a size of at most 2.1 billion parameters ("0.8b", "1.5b", "800m").
bool model_is_small_by_name(std::string_view name);
// True when the name states a size of at most 4.1 billion parameters ("3b", "1.7b"): a model a
// node runs on its own processor cores, where one turn that writes on takes many minutes, so its
// code runs are held to the small model's time limits though it gets the whole kit.
bool model_is_time_bound_by_name(std::string_view name);

struct OperatorModelSelectServices {
  db::Database& db;
  const RequestContext* request = nullptr;
  const Env& env;
  providers::ProviderCallScope scope;  // the run's enforced model
  // The model of the agents entry with id "operator" comes first (operator_agent_model of the
  // database); false: that entry is not read.
  bool reads_agent_entry = false;
  // The folders searched for operator model files, in order.
  std::vector<std::filesystem::path> model_folders;
  // The node's main lane port, where the llama-server provider preset points.
  uint16_t main_lane_port = lanes::kDefaultMainLanePort;
  // Whose agent list the "operator" entry is read from: the run's account.
  int64_t account = kOwnerAccountId;
};

// Empty and Ollama-style (':') references, "provider/model" of an enabled provider, and names of
// a file directly in one of the model folders (ASCII case ignored).
bool model_is_installed(const OperatorModelSelectServices& services, std::string_view reference);

// The operator's model reference, empty when none is known. Never fails.
std::string select_operator_model(const OperatorModelSelectServices& services);

// The port on 127.0.0.1 that serves the operator's model: Ollama's 11434 for an Ollama tag when
// it answers, else the operator lane when it answers (or is the main lane), else the main lane.
// `healthy` probes a loopback port.
uint16_t resolve_operator_model_select(const OperatorModelSelectServices& services, uint16_t main_lane_port,
                                       uint16_t operator_lane_port,
                                       const std::function<bool(uint16_t)>& healthy);

// The first non-blank of support_model, lightweight_model, active_model and operator_model,
// trimmed; empty when all are blank.
std::string resolve_support_model_setting(db::Database& db, const RequestContext* request);

// The node's model for an operator run: the selection over the node's database, the run's
// override enforced, a model file counting as installed when it is in one of the node's model
// folders (the ones its engine looks in); empty without a database.
std::string node_operator_model(const NodeReach& node, const RunContext& run,
                                const std::filesystem::path& data_dir);
// The same over a call's scope and environment, with the agent list of `account`.
std::string node_operator_model(const NodeReach& node, const providers::ProviderCallScope& scope,
                                const Env& env, const std::filesystem::path& data_dir,
                                int64_t account = kOwnerAccountId);

}  // namespace sivo::operator_
