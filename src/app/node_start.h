// The node's start sequence, shared by the headless node and the desktop window: data folder,
// instance lock, database, secrets, identity, device row, UI folder, ports, lanes and the HTTP
// server. What differs between the two (the device row's headless mark, the database fallback,
// the desktop record the server keeps) comes in through NodeStartOptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/instance_lock.h"
#include "core/env.h"
#include "core/result.h"
#include "server/desktop_state.h"
#include "server/server_start.h"

namespace sivo::db {
class Database;
}
namespace sivo::lanes {
class LaneSupervisor;
}

namespace sivo::app {

struct RunningNode;

struct NodeStartOptions {
  // Marks this device's row as a headless node.
  bool headless = true;
  // When the database file cannot be opened: run on an in-memory database (recording the
  // fallback for the health report) instead of failing the start.
  bool in_memory_database_fallback = false;
  // When the server cannot start: log it and hand back the node without a server (port 0) instead
  // of failing the start.
  bool keep_going_without_server = false;
  // The desktop shell's record, kept by the server; none on a headless node.
  server::DesktopStateHandle desktop_state;
  // The desktop's own start of the local model runtimes, called once the server serves (and also
  // when it could not start), in place of the headless node's: the node then leaves the lane
  // ports and lanes to it.
  std::function<void(RunningNode&)> start_runtimes;
  // Called after the data folder exists and before the instance lock is taken (the desktop takes
  // its single-instance listener there); an error fails the start.
  std::function<Status(const std::filesystem::path&)> before_lock;
};

// Why a start failed, and which step: a lock that another process holds is reported differently
// from a server that could not bind.
enum class NodeStartStep { kDataFolder, kInstanceLock, kDatabase, kSecrets, kServer };

struct NodeStartError {
  NodeStartStep step;
  std::string message;
};

// A started node: everything that lives as long as the process serves.
struct RunningNode {
  std::filesystem::path data_dir;
  std::optional<InstanceLock> lock;
  std::shared_ptr<db::Database> database;
  std::string local_key;
  std::string device_id;
  std::string device_name;
  int64_t owner_id = 1;  // the owner account the device row was registered under
  uint16_t main_lane_port = 0;
  uint16_t operator_lane_port = 0;
  std::shared_ptr<lanes::LaneSupervisor> lanes;
  server::StartedServer server;

  uint16_t port() const { return server.port; }
  // The orderly stop: stop accepting, close the event bus, cancel and join the background tasks
  // (bounded), stop the lanes, stop the server and fold the write-ahead log back into the database.
  void stop();
};

// Runs the start sequence in order. `data_dir` is the folder resolved by the caller.
std::expected<std::unique_ptr<RunningNode>, NodeStartError> start_node(const Env& env,
                                                                       const std::filesystem::path& data_dir,
                                                                       NodeStartOptions options);

}  // namespace sivo::app
