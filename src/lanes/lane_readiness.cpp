#include "lanes/lane_readiness.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

}  // namespace

// From this thread's copy of the records: a look-up is made on every health report and every
// admission of background work, from every io thread, and the read lock's word they all wrote
// went back and forth between their cores.
std::optional<LaneReadinessRecord> LaneReadinessMap::lookup(uint16_t port) const {
  for (const auto& record : records())
    if (record.port == port) return record;
  return std::nullopt;
}

void LaneReadinessMap::update(uint16_t port, const std::function<void(LaneReadinessRecord&)>& change) {
  std::unique_lock lock(mutex_);
  const auto it = records_.try_emplace(port).first;
  change(it->second);
  it->second.port = port;  // a record is always its port's, whatever the change wrote
  changed();
}

uint64_t LaneReadinessMap::new_version() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void LaneReadinessMap::changed() { version_.store(new_version(), std::memory_order_release); }

const std::vector<LaneReadinessRecord>& LaneReadinessMap::records() const {
  struct ThreadCopy {
    uint64_t version = 0;
    std::vector<LaneReadinessRecord> records;
  };
  thread_local ThreadCopy copy;
  if (copy.version != version_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mutex_);
    copy.records.clear();
    for (const auto& [port, record] : records_) copy.records.push_back(record);
    // Read under the lock, which every change holds exclusively: the copy is of that version.
    copy.version = version_.load(std::memory_order_relaxed);
  }
  return copy.records;
}

void LaneReadinessMap::clear() {
  std::unique_lock lock(mutex_);
  records_.clear();
  changed();
}

uint64_t lane_ready_ttl_ms(const Env& env) {
  uint64_t secs = 600;
  if (auto v = env.get("SIVO_LANE_READY_TTL_SECS")) {
    const std::string t(text::trim(*v));
    uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    // Any unsigned number is held to the range; a huge one is the longest limit, not the default.
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size())
      secs = std::clamp<uint64_t>(parsed, 5, 86400);
  }
  return secs * 1000;
}

LaneReadiness classify_lane_readiness(const std::optional<LaneReadinessRecord>& record, uint64_t now_ms,
                                      uint64_t ttl_ms) {
  LaneReadiness r;
  if (!record) {
    r.state = LaneReadinessState::cold;
    r.why = "the app has never brought a model up on this port";
    return r;
  }
  if (record->measurement) {
    const uint64_t at = record->measurement->measured_at_ms;
    const uint64_t age = now_ms > at ? now_ms - at : 0;
    r.record = record;
    if (age > ttl_ms) {
      r.state = LaneReadinessState::unproven;
      r.why = fmt::format(
          "the last token out of this lane was {} s ago, which is too long to stand for it now", age / 1000);
    } else {
      r.state = LaneReadinessState::ready;
      r.measurement_age_ms = age;
    }
    return r;
  }
  if (record->launch_started_ms) {
    r.state = LaneReadinessState::warming;
    r.model = record->model;
    r.warming_ms = now_ms > *record->launch_started_ms ? now_ms - *record->launch_started_ms : 0;
    return r;
  }
  if (record->last_loss) {
    r.state = LaneReadinessState::unproven;
    r.record = record;
    r.why = *record->last_loss;
    return r;
  }
  r.state = LaneReadinessState::cold;
  r.why = "nothing on this port has produced a token in this session";
  return r;
}

const char* lane_readiness_state_name(const LaneReadiness& r) {
  switch (r.state) {
    case LaneReadinessState::ready:
      return "ready";
    case LaneReadinessState::warming:
      return "warming";
    case LaneReadinessState::cold:
      return "cold";
    case LaneReadinessState::unproven:
      return "unproven";
  }
  return "cold";
}

std::string describe_lane_readiness(const LaneReadiness& r) {
  switch (r.state) {
    case LaneReadinessState::ready:
      return fmt::format("a token came out of this lane in {} ms, {} ms ago",
                         r.record && r.record->measurement ? r.record->measurement->first_token_ms : 0,
                         r.measurement_age_ms);
    case LaneReadinessState::warming:
      return fmt::format("the app is bringing this lane up; {} ms so far", r.warming_ms);
    default:
      return r.why;
  }
}

json lane_readiness_json_of(const std::optional<LaneReadinessRecord>& looked, uint16_t port, uint64_t now_ms,
                            uint64_t ttl_ms, uint64_t app_start_ms) {
  const LaneReadiness r = classify_lane_readiness(looked, now_ms, ttl_ms);
  const std::optional<LaneReadinessRecord>& rec = looked;
  const LaneTokenMeasurement* m = rec && rec->measurement ? &*rec->measurement : nullptr;
  json startup = nullptr;
  if (app_start_ms != 0 && rec && rec->ready_at_ms)
    startup = *rec->ready_at_ms > app_start_ms ? *rec->ready_at_ms - app_start_ms : 0;
  json thermal = nullptr;
  if (m && m->thermal_c && std::isfinite(*m->thermal_c)) thermal = *m->thermal_c;
  return json{
      {"port", port},
      {"state", lane_readiness_state_name(r)},
      {"ready", r.state == LaneReadinessState::ready},
      {"why", describe_lane_readiness(r)},
      {"model", rec ? opt(rec->model) : json(nullptr)},
      {"engine_instance", rec ? opt(rec->engine_instance) : json(nullptr)},
      {"backend", rec ? opt(rec->backend) : json(nullptr)},
      {"last_loss", rec ? opt(rec->last_loss) : json(nullptr)},
      {"slots", rec ? opt(rec->slots) : json(nullptr)},
      {"context_window", rec ? opt(rec->context_window) : json(nullptr)},
      {"first_token_ms", m ? json(m->first_token_ms) : json(nullptr)},
      {"measured_at_ms", m ? json(m->measured_at_ms) : json(nullptr)},
      {"memory_headroom_mb", m ? opt(m->memory_headroom_mb) : json(nullptr)},
      {"thermal_c", thermal},
      {"last_loss_at_ms", rec ? opt(rec->last_loss_at_ms) : json(nullptr)},
      {"startup_to_ready_ms", startup},
  };
}

json lane_readiness_json(uint16_t port, uint64_t now_ms, uint64_t ttl_ms, uint64_t app_start_ms,
                         const LaneReadinessMap& map) {
  return lane_readiness_json_of(map.lookup(port), port, now_ms, ttl_ms, app_start_ms);
}

void record_lane_loss(uint16_t port, const std::string& reason, uint64_t now_ms, LaneReadinessMap& map) {
  map.update(port, [&](LaneReadinessRecord& r) {
    if (r.measurement || r.launch_started_ms) {
      r.last_loss = reason;
      r.last_loss_at_ms = now_ms;
    }
    r.measurement.reset();
    r.launch_started_ms.reset();
    r.engine_instance.reset();
  });
}

void record_lane_token(uint16_t port, uint64_t first_token_ms, uint64_t now_ms, LaneReadinessMap& map) {
  if (!map.lookup(port)) return;
  map.update(port, [&](LaneReadinessRecord& r) {
    r.launch_started_ms.reset();
    if (!r.ready_at_ms) r.ready_at_ms = now_ms;
    r.measurement = LaneTokenMeasurement{std::nullopt, std::nullopt, first_token_ms, now_ms};
  });
}

}  // namespace sivo::lanes
