#include "server/presence.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "core/text.h"

namespace sivo::server {
namespace {

namespace fs = std::filesystem;

// A sysfs attribute: the file's first line, trimmed; empty when it cannot be read.
std::string attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  return std::string(text::trim(line));
}

}  // namespace

PhonePresenceState default_presence_record() {
  PhonePresenceState p;
  p.power_mode = "foreground_ready";
  p.background_poll_secs = 60;
  p.updated_at = 0;
  p.battery_pct = 100.0f;
  p.allow_talk_first = true;
  p.plugged = true;
  return p;
}

bool presence_is_busy(const PhonePresenceState& p) {
  return p.battery_saver || p.low_battery || p.hot || (p.backgrounded && !p.allow_background_talk_first);
}

bool presence_allows_background(const PhonePresenceState& p) {
  const bool constrained = p.battery_saver || p.backgrounded || p.low_battery || p.hot;
  return !constrained && (p.plugged || p.battery_pct >= 20.0f);
}

std::chrono::seconds reminder_round_gap(const std::optional<PhonePresenceState>& p) {
  const bool saving = p && (p->battery_saver || p->backgrounded || p->low_battery);
  return std::chrono::seconds(saving ? 120 : 20);
}

std::optional<PhonePresenceState> machine_power_presence(const fs::path& root, uint64_t now_unix_secs) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  bool mains_listed = false;
  bool mains_online = false;
  bool discharging = false;
  double capacity_sum = 0;
  int batteries = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path supply = it->path();
    const std::string type = attribute(supply / "type");
    if (type == "Mains" || type.starts_with("USB")) {
      mains_listed = true;
      mains_online = mains_online || attribute(supply / "online") == "1";
    } else if (type == "Battery" && attribute(supply / "scope") != "Device") {
      const std::string capacity = attribute(supply / "capacity");
      int pct = 0;
      const auto read = std::from_chars(capacity.data(), capacity.data() + capacity.size(), pct);
      if (read.ec != std::errc{} || read.ptr != capacity.data() + capacity.size()) continue;
      capacity_sum += std::clamp(pct, 0, 100);
      ++batteries;
      discharging = discharging || attribute(supply / "status") == "Discharging";
    }
  }
  PhonePresenceState p = default_presence_record();
  p.updated_at = now_unix_secs;
  if (batteries > 0) {
    p.battery_pct = static_cast<float>(capacity_sum / batteries);
    p.plugged = mains_online || (!mains_listed && !discharging);
    p.low_battery = !p.plugged && p.battery_pct < 10.0f;
  }
  return p;
}

std::optional<PhonePresenceState> current_presence(const PhonePresenceState& reported, const Env& env,
                                                   uint64_t now_unix_secs) {
  if (reported.updated_at != 0) return reported;
  const std::string root = env::non_blank(env, "SIVO_POWER_SUPPLY_ROOT").value_or("/sys/class/power_supply");
  return machine_power_presence(root, now_unix_secs);
}

}  // namespace sivo::server
