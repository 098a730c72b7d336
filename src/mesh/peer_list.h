// The saved list of the user's other devices (`mesh_peers.json` in the data folder) and the best
// route to each (`mesh_routes.json`): pairing, direct connect and the discovery service add and
// refresh peers here; the mesh routes and the desktop window read it. Peers reached over the LAN
// are kept only while LAN discovery is on. One process-wide list per node, owned by its state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::db {
class Database;
}

namespace sivo::mesh {

// One device of the mesh. In the saved list `last_seen` holds the peer's base URL.
struct PeerInfo {
  std::string device_id;
  std::string name;
  std::string platform;
  std::optional<std::string> gpu_name;
  uint64_t gpu_vram_mb = 0;
  uint64_t ram_mb = 0;
  uint32_t cpu_cores = 0;
  std::optional<std::string> model;
  bool online = false;
  std::optional<std::string> last_seen;
  std::optional<std::string> current_task;
};

// The record's members in declared order, absent optionals as null.
nlohmann::json peer_info_to_json(const PeerInfo& peer);
// A saved record; nothing when it is not an object with a non-empty string device_id. Members of
// another type than declared read as their defaults.
std::optional<PeerInfo> peer_info_from_json(const nlohmann::json& value);

// Every endpoint at which each device has been reached, by device id, in the order first recorded.
using MeshRoutes = std::map<std::string, std::vector<std::string>>;

class MeshPeerList {
 public:
  // Files live in `data_dir`; an empty path keeps the list in memory only.
  explicit MeshPeerList(std::filesystem::path data_dir);

  // Adds the peer or replaces the entry with its device id, and records its base URL as one of the
  // device's routes. A peer of platform "lan" is refused (false) while LAN discovery is off, and
  // never replaces or displaces a peer known another way (paired, connected or from the discovery
  // service): a LAN announce is only a hint. When both the old and the new entry carry a base URL,
  // the one of the better kind stays (the new one on a tie); a new entry without one keeps the old.
  // Any other entry at the same base URL leaves the list (that address is now this device's), and
  // the new entry goes to the end.
  bool upsert_mesh_peer(PeerInfo peer);
  // Points every saved entry of the device at `base_url` (trimmed, trailing "/" cut) and records
  // it as a route of the device; true when an entry changed.
  bool set_peer_route(std::string_view device_id, std::string_view base_url);
  // Adds the endpoint (trimmed, trailing "/" cut) to the device's routes unless it is there
  // already, is empty or names a loopback address.
  void record_mesh_route(std::string_view device_id, std::string_view endpoint);
  // The recorded routes; empty when the file is missing or any value is not a list of texts.
  MeshRoutes load_mesh_routes() const;
  // The saved peers in stored order (LAN peers left out while LAN discovery is off).
  std::vector<PeerInfo> peers() const;
  // The saved peers as one list of devices: records of one name (trimmed, any case; else of one
  // host) fold into the best of them (online, on port 18000, of the better kind, the lower port,
  // the lower id), unless the named device is online at two hosts, when the best record of each
  // host stays. The endpoints of the folded records become routes of the kept device; the peer
  // file is not rewritten.
  std::vector<PeerInfo> list_mesh_peers();

  void set_lan_discovery(bool on) { lan_discovery_.store(on); }
  bool lan_discovery() const { return lan_discovery_.load(); }

 private:
  std::vector<PeerInfo> load_peers(const std::lock_guard<std::mutex>& held) const;
  void save_peers(const std::lock_guard<std::mutex>& held, const std::vector<PeerInfo>& peers);
  MeshRoutes load_routes(const std::lock_guard<std::mutex>& held) const;
  // Appends the endpoint to the device's routes in `routes`; true when it was added.
  static bool add_route(MeshRoutes& routes, std::string_view device_id, std::string_view endpoint);
  void save_routes(const std::lock_guard<std::mutex>& held, const MeshRoutes& routes);

  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  // The in-memory copy when there is no data folder.
  std::vector<PeerInfo> memory_peers_;
  MeshRoutes memory_routes_;
  std::atomic<bool> lan_discovery_{false};
};

// The list of the node whose database this is: its files lie beside the database file (in memory
// for a database in memory or none), and LAN discovery starts as the owner's domain settings say
// ("allow_lan_discovery" the JSON value true).
std::shared_ptr<MeshPeerList> node_mesh_peer_list(db::Database* database);

// Each discovery device record but this device's own becomes an online peer whose base URL is its
// best endpoint (`pick_peer_endpoint`, normalised), stored with `upsert_mesh_peer`. Records without
// a device id or an endpoint are skipped. Gives the number stored.
size_t upsert_discovered_peers(MeshPeerList& list, const nlohmann::json& records,
                               std::string_view own_device_id);

}  // namespace sivo::mesh
