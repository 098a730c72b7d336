// PhonePresenceState: the device's power and presence situation as the autonomy daemon sees it,
// its default, and the busy and background tests defined on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/env.h"

namespace sivo::server {

struct PhonePresenceState {
  std::string power_mode;
  uint64_t background_poll_secs = 0;
  uint64_t updated_at = 0;  // Unix seconds
  float battery_pct = 0.0f;
  bool allow_talk_first = false;
  bool allow_background_talk_first = false;
  bool battery_saver = false;
  bool backgrounded = false;
  bool low_battery = false;
  bool hot = false;
  bool plugged = false;
};

// Used whenever no stored presence is available: in the foreground, plugged in, full battery.
PhonePresenceState default_presence_record();

// True when the device should not be disturbed by background work: battery saver, low battery or
// hot, or hidden while background talk-first is not allowed.
bool presence_is_busy(const PhonePresenceState& p);

// True when background work may run: none of battery saver, hidden, low battery or hot, and either
// plugged in or at 20 percent battery or more.
bool presence_allows_background(const PhonePresenceState& p);

// How long the reminder task waits between rounds: 120 s while the device saves power (battery
// saver, hidden, or a low battery), else 20 s; 20 s when no presence is known. The proactive
// configuration route reports the same figure.
std::chrono::seconds reminder_round_gap(const std::optional<PhonePresenceState>& p);

// This machine's power as a presence record, read from a sysfs power-supply folder (one folder
// per supply, each with `type` and, by type, `online` or `capacity` and `status`): the mean
// capacity of its system batteries (a device's own battery, `scope` "Device", is not the
// machine's); on mains when a mains or USB supply is online, when no supply of that kind is listed
// and no battery is discharging, or when the machine has no battery at all; a low battery is one
// below 10 percent off mains. None when the folder cannot be read.
std::optional<PhonePresenceState> machine_power_presence(const std::filesystem::path& root, uint64_t now_unix_secs);

// The presence the background work goes by: the record a phone last reported; with none, this
// machine's power (`SIVO_POWER_SUPPLY_ROOT`, `/sys/class/power_supply` unless set); none when
// neither is known.
std::optional<PhonePresenceState> current_presence(const PhonePresenceState& reported, const Env& env,
                                                   uint64_t now_unix_secs);

}  // namespace sivo::server
