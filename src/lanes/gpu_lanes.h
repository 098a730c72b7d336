// Extra GPU lanes the owner registered by hand (a model to be served on a loopback port, optionally
// pinned to one GPU): an in-memory list of the node, empty at every start, that the lane records
// and listings read.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sivo::lanes {

struct GpuLane {
  std::string id;
  uint16_t port = 0;
  std::optional<uint32_t> gpu_idx;
  std::string model;
  std::string status = "running";
  bool operator==(const GpuLane&) const = default;
};

// The lane a POST body asks for (id left empty), or the error text to answer. `server_port` is the
// node's own port, which no lane may take; ports below 1024 are refused too.
std::variant<GpuLane, std::string> gpu_lane_from_request(const nlohmann::json& body, uint16_t server_port);

class GpuLaneList {
 public:
  void add(GpuLane lane) {
    std::lock_guard lock(mutex_);
    lanes_.push_back(std::move(lane));
  }
  // Removes every entry with exactly this id; true when one was removed.
  bool remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(lanes_, [&](const GpuLane& l) { return l.id == id; }) > 0;
  }
  std::vector<GpuLane> list() const {
    std::lock_guard lock(mutex_);
    return lanes_;
  }
  // f(lanes) with the list locked: for a reader that reads more state which must agree with it.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const std::vector<GpuLane>&>(lanes_));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<GpuLane> lanes_;
};

}  // namespace sivo::lanes
