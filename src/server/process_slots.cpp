#include "server/process_slots.h"

#include <atomic>
#include <mutex>

namespace sivo::server {
namespace {

struct Slots {
  std::mutex mutex;
  std::shared_ptr<AppState> state;
  std::optional<AppEventSender> sender;
  std::shared_ptr<db::Database> database;
  std::optional<int64_t> start_time_ms;
  std::optional<uint16_t> main_lane_port;
  std::optional<uint16_t> canonical_port;
  std::atomic<uint64_t> internal_receivers{0};
};

Slots& slots() {
  static Slots s;
  return s;
}

template <class T, class V>
bool write_once(T& slot, V&& value) {
  std::lock_guard lock(slots().mutex);
  if (slot) return false;
  slot = std::forward<V>(value);
  return true;
}

template <class T>
T read(const T& slot) {
  std::lock_guard lock(slots().mutex);
  return slot;
}

}  // namespace

bool set_application_state(std::shared_ptr<AppState> state) {
  if (!state) return false;
  return write_once(slots().state, std::move(state));
}
std::shared_ptr<AppState> application_state() { return read(slots().state); }

bool set_app_event_sender(AppEventSender sender) { return write_once(slots().sender, std::move(sender)); }
std::optional<AppEventSender> app_event_sender() { return read(slots().sender); }

bool set_database_slot(std::shared_ptr<db::Database> database) {
  if (!database) return false;
  return write_once(slots().database, std::move(database));
}
std::shared_ptr<db::Database> database_slot() { return read(slots().database); }

bool set_server_start_time_ms(int64_t unix_ms) { return write_once(slots().start_time_ms, unix_ms); }
std::optional<int64_t> server_start_time_ms() { return read(slots().start_time_ms); }

bool set_main_lane_port(uint16_t port) { return write_once(slots().main_lane_port, port); }
std::optional<uint16_t> main_lane_port() { return read(slots().main_lane_port); }

bool set_canonical_server_port(uint16_t port) { return write_once(slots().canonical_port, port); }
std::optional<uint16_t> canonical_server_port() { return read(slots().canonical_port); }

void set_app_event_internal_receivers(uint64_t count) { slots().internal_receivers.store(count); }
uint64_t app_event_internal_receivers() { return slots().internal_receivers.load(); }

void reset_process_slots_for_tests() {
  Slots& s = slots();
  std::shared_ptr<AppState> state;
  std::optional<AppEventSender> sender;
  std::shared_ptr<db::Database> database;
  {
    std::lock_guard lock(s.mutex);
    // Moved out and dropped after the lock: dropping the last handle may run destructors that
    // read the slots again.
    state = std::move(s.state);
    sender = std::move(s.sender);
    database = std::move(s.database);
    s.state.reset();
    s.sender.reset();
    s.database.reset();
    s.start_time_ms.reset();
    s.main_lane_port.reset();
    s.canonical_port.reset();
  }
  s.internal_receivers.store(0);
}

}  // namespace sivo::server
