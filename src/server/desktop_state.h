// DesktopState: the desktop shell's lock-guarded record. The shell creates it empty and hands it to
// the server start, which keeps the handle (a server started with one serves the desktop window);
// once the node is up the shell fills it, and the window's bridge commands and its quit read it.
// A headless node passes none.
#pragma once

#include <cstdint>
#include <map>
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

// This device as the window's node started it, with the devices it has heard on the local
// network.
struct DesktopDevice {
  std::string device_id;
  std::string device_name;
  uint16_t port = 0;  // the bound port of the local server; 0 when it did not start
  // Device id -> the address ("a.b.c.d:port") its last accepted LAN announce came from. Empty at
  // start; the LAN announcer adds and moves entries and never removes one.
  std::map<std::string, std::string> lan_heard;
};

// Notes that `device_id` announced itself from `address`; true when the device is new to the
// table or its address changed (the announcer then names it in its log).
inline bool note_lan_device(DesktopDevice& device, const std::string& device_id, const std::string& address) {
  auto [it, added] = device.lan_heard.try_emplace(device_id, address);
  if (added) return true;
  if (it->second == address) return false;
  it->second = address;
  return true;
}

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
