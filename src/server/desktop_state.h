// DesktopState: the desktop shell's lock-guarded record. The shell creates it empty and hands it to
// the server start, which keeps the handle (a server started with one serves the desktop window);
// once the node is up the shell fills it, and the window's bridge commands and its quit read it.
// A headless node passes none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/guarded.h"

namespace sivo::db {
class Database;
}
namespace sivo::lanes {
class LaneSupervisor;
}

namespace sivo::server {

// This device as the window's node started it.
struct DesktopDevice {
  std::string device_id;
  std::string device_name;
  uint16_t port = 0;  // the bound port of the local server; 0 when it did not start
};

struct DesktopState {
  std::shared_ptr<db::Database> database;
  DesktopDevice device;
  // The local model-server children: the node's lane supervisor starts, tracks and stops them.
  // None before the node has started.
  std::shared_ptr<lanes::LaneSupervisor> lanes;
  // The media runtime's process while one runs; this build starts none, so the slot stays empty.
  std::optional<int> media_runtime_pid;
};

using DesktopStateHandle = std::shared_ptr<Guarded<DesktopState>>;

}  // namespace sivo::server
