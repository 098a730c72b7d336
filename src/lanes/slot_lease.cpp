// Slot leases and engine identity.
#include "lanes/slot_lease.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "lanes/context_window.h"
#include "lanes/engine_client.h"
#include "lanes/lane_api_keys.h"
#include "lanes/lane_probes.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;

std::string or_unknown(const std::optional<std::string>& s) { return s ? *s : "unknown"; }

}  // namespace

std::optional<int64_t> SlotOwnerMap::lookup(int32_t slot) const {
  const auto owner = owners_.lookup(slot);
  if (!owner || *owner < 1) return std::nullopt;
  return owner;
}

std::map<int32_t, int64_t> SlotOwnerMap::owned_slots() const {
  std::map<int32_t, int64_t> owned = owners_.snapshot();
  std::erase_if(owned, [](const auto& entry) { return entry.second < 1; });
  return owned;
}

bool engine_tags_compatible(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return !(a && b && *a != *b);
}

std::optional<std::string> engine_tag_from_props(const json& props) {
  const auto path = lane_model_path_from_props(props);
  if (!path) return std::nullopt;
  return fmt::format("{}@{}", *path, props_n_ctx(props).value_or(0));
}

std::pair<std::optional<std::string>, bool> SlotLeases::current_tag(uint16_t port) {
  const auto now = clock_.steady_now();
  {
    std::lock_guard lock(tags_mutex_);
    if (const auto it = tags_.find(port); it != tags_.end() && now - it->second.first < kEngineTagTtl) {
      return {it->second.second, false};
    }
  }
  std::optional<std::string> tag;
  if (const auto props = fetch_lane_json(client_, keys_, port, "/props", std::chrono::seconds(2)))
    tag = engine_tag_from_props(*props);
  std::lock_guard lock(tags_mutex_);
  tags_[port] = {now, tag};
  return {tag, true};
}

std::optional<std::string> SlotLeases::engine_tag(uint16_t port) { return current_tag(port).first; }

std::optional<SlotLeaseGlance> SlotLeases::glance(uint16_t port, int32_t slot) {
  std::shared_ptr<SlotLease> lease;
  {
    std::lock_guard lock(leases_mutex_);
    const auto it = leases_.find({port, slot});
    if (it == leases_.end() || !it->second) return std::nullopt;
    lease = it->second;
  }
  std::unique_lock tried(lease->mutex, std::try_to_lock);
  if (!tried.owns_lock()) return SlotLeaseGlance{.held = true, .last_use = std::nullopt};
  return SlotLeaseGlance{.held = false, .last_use = lease->last_use};
}

SlotLeaseGuard SlotLeases::acquire(const std::string& reason, int64_t cid, int32_t slot, uint16_t port) {
  std::shared_ptr<SlotLease> lease;
  {
    std::lock_guard lock(leases_mutex_);
    auto& entry = leases_[{port, slot}];
    if (!entry) entry = std::make_shared<SlotLease>();
    lease = entry;
  }
  std::unique_lock held(lease->mutex);
  const auto [tag, fresh] = current_tag(port);
  if (fresh && tag) {
    const uint64_t now_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch())
            .count());
    readiness_.update(port, [&](LaneReadinessRecord& r) {
      r.port = port;
      if (r.engine_instance && *r.engine_instance != *tag) {
        r.measurement.reset();
        r.last_loss = fmt::format("the engine on this port changed from {} to {}", *r.engine_instance, *tag);
        r.last_loss_at_ms = now_ms;
      }
      r.engine_instance = tag;
    });
  }
  if (lease->last_use && !engine_tags_compatible(lease->last_use->engine_tag, tag)) {
    owners_.forget(slot);
    log::out(
        fmt::format("[SlotLease] slot {} on port {}: the engine changed ({} -> {}).                  "
                    "Whatever KV is there belongs "
                    "to neither conversation.",
                    slot, port, or_unknown(lease->last_use->engine_tag), or_unknown(tag)));
  }
  uint64_t attempt;
  {
    std::lock_guard lock(attempt_mutex_);
    attempt = ++attempts_;
  }
  SlotLeaseUse use{reason, tag, cid, attempt};
  lease->last_use = use;
  return SlotLeaseGuard(std::move(lease), std::move(held), std::move(use));
}

}  // namespace sivo::lanes
