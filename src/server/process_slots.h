// The process-wide values the server start publishes for code that runs outside request handlers
// (tools, background threads, the health route). Each slot is written once per process: a second
// write leaves the first value in place. Each reads as nothing before it is written. Tests reset
// them with reset_process_slots_for_tests().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "server/app_event_channel.h"

namespace sivo::db {
class Database;
}

namespace sivo::server {

struct AppState;

// Each setter returns true when it wrote the slot, false when the slot already held a value.
bool set_application_state(std::shared_ptr<AppState> state);
std::shared_ptr<AppState> application_state();

bool set_app_event_sender(AppEventSender sender);
std::optional<AppEventSender> app_event_sender();

bool set_database_slot(std::shared_ptr<db::Database> database);
std::shared_ptr<db::Database> database_slot();

// Unix milliseconds of the first server start of the process.
bool set_server_start_time_ms(int64_t unix_ms);
std::optional<int64_t> server_start_time_ms();

// The main local model lane's port as the caller of the server start resolved it.
bool set_main_lane_port(uint16_t port);
std::optional<uint16_t> main_lane_port();

// The port the caller asked for (never a fallback port); the device registration reports it.
bool set_canonical_server_port(uint16_t port);
std::optional<uint16_t> canonical_server_port();

// How many receivers of the application event channel belong to the server itself rather than to
// a connected client. Not write-once: the conversation mirror sets it back to 0 when its receiver
// finds the channel closed.
void set_app_event_internal_receivers(uint64_t count);
uint64_t app_event_internal_receivers();

void reset_process_slots_for_tests();

}  // namespace sivo::server
