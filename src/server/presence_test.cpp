#include "server/presence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/testing/temp_dir.h"

namespace sivo::server {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

// One supply folder: its attribute files.
using Supply = std::map<std::string, std::string>;

void write_supplies(const fs::path& root, const std::map<std::string, Supply>& supplies) {
  fs::create_directories(root);
  for (const auto& [name, attributes] : supplies) {
    fs::create_directories(root / name);
    for (const auto& [file, value] : attributes) std::ofstream(root / name / file) << value << "\n";
  }
}

TEST(MachinePower, TheMachinesSuppliesGiveItsBatteryAndMains) {
  struct Case {
    const char* what;
    std::map<std::string, Supply> supplies;
    float battery;
    bool plugged;
    bool low;
  };
  const Supply ac_on = {{"type", "Mains"}, {"online", "1"}};
  const Supply ac_off = {{"type", "Mains"}, {"online", "0"}};
  const std::vector<Case> cases = {
      {"a desktop without supplies", {}, 100.0f, true, false},
      {"on mains, charging", {{"AC", ac_on}, {"BAT0", {{"type", "Battery"}, {"capacity", "25"}, {"status", "Charging"}}}}, 25.0f, true, false},
      {"on battery", {{"AC", ac_off}, {"BAT0", {{"type", "Battery"}, {"capacity", "25"}, {"status", "Discharging"}}}}, 25.0f, false, false},
      {"low, off mains", {{"AC", ac_off}, {"BAT0", {{"type", "Battery"}, {"capacity", "9"}, {"status", "Discharging"}}}}, 9.0f, false, true},
      {"low, on mains", {{"AC", ac_on}, {"BAT0", {{"type", "Battery"}, {"capacity", "9"}, {"status", "Charging"}}}}, 9.0f, true, false},
      {"two batteries: their mean",
       {{"AC", ac_off},
        {"BAT0", {{"type", "Battery"}, {"capacity", "40"}, {"status", "Discharging"}}},
        {"BAT1", {{"type", "Battery"}, {"capacity", "20"}, {"status", "Discharging"}}}},
       30.0f, false, false},
      {"a mouse's battery is not the machine's",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"capacity", "5"}, {"scope", "Device"}, {"status", "Discharging"}}}},
       100.0f, true, false},
      {"a USB charger online", {{"usb", {{"type", "USB"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"capacity", "50"}, {"status", "Discharging"}}}}, 50.0f, true, false},
      {"no mains listed, full", {{"BAT0", {{"type", "Battery"}, {"capacity", "100"}, {"status", "Full"}}}}, 100.0f, true, false},
      {"no mains listed, discharging", {{"BAT0", {{"type", "Battery"}, {"capacity", "60"}, {"status", "Discharging"}}}}, 60.0f, false, false},
      {"a capacity that is not a number is skipped", {{"BAT0", {{"type", "Battery"}, {"capacity", "n/a"}, {"status", "Discharging"}}}}, 100.0f, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir.path() / "power_supply";
    write_supplies(root, c.supplies);
    const auto p = machine_power_presence(root, 1234);
    ASSERT_TRUE(p.has_value()) << c.what;
    EXPECT_FLOAT_EQ(p->battery_pct, c.battery) << c.what;
    EXPECT_EQ(p->plugged, c.plugged) << c.what;
    EXPECT_EQ(p->low_battery, c.low) << c.what;
    EXPECT_EQ(p->updated_at, 1234u) << c.what;
  }
  TempDir dir;
  EXPECT_FALSE(machine_power_presence(dir.path() / "missing", 1).has_value()) << "an unreadable folder is not known";
}

TEST(MachinePower, APhonesReportWinsOverTheMachine) {
  TempDir dir;
  const fs::path root = dir.path() / "power_supply";
  write_supplies(root, {{"AC", {{"type", "Mains"}, {"online", "0"}}},
                        {"BAT0", {{"type", "Battery"}, {"capacity", "25"}, {"status", "Discharging"}}}});
  MapEnv env;
  env.set("SIVO_POWER_SUPPLY_ROOT", root.string());
  PhonePresenceState reported = default_presence_record();
  const auto machine = current_presence(reported, env, 50);
  ASSERT_TRUE(machine.has_value());
  EXPECT_FALSE(machine->plugged) << "with no phone report, the machine's own power";
  EXPECT_FLOAT_EQ(machine->battery_pct, 25.0f);
  reported.updated_at = 40;
  reported.battery_pct = 80.0f;
  EXPECT_FLOAT_EQ(current_presence(reported, env, 50)->battery_pct, 80.0f);
  env.set("SIVO_POWER_SUPPLY_ROOT", (dir.path() / "missing").string());
  EXPECT_FALSE(current_presence(default_presence_record(), env, 50).has_value());
}

}  // namespace
}  // namespace sivo::server
