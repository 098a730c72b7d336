// This device's power report, the busy test's reading, wake addresses and which interface wakes
// this machine.
#include "mesh/power_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::mesh {
namespace {

TEST(PowerReport, ADeviceNobodyReportedForIsPluggedWithoutABattery) {
  const PowerReport fresh = build_own_power_report({});
  EXPECT_TRUE(fresh.plugged);
  EXPECT_FALSE(fresh.has_battery);
  EXPECT_FALSE(fresh.battery_pct);
  const PowerReport laptop = build_own_power_report(
      {.reported = true, .battery_pct = 37.0f, .plugged = false, .hot = true, .gpu_busy = true});
  EXPECT_TRUE(laptop.has_battery);
  EXPECT_EQ(laptop.battery_pct, 37.0f);
  EXPECT_EQ(laptop.busy_note, "busy with someone's own work right now");
  const nlohmann::json written = power_report_to_json(laptop);
  EXPECT_EQ(
      written.dump(),
      R"({"battery_pct":37.0,"busy_note":"busy with someone's own work right now","busy_with_person":true,"has_battery":true,"hot":true,"plugged":false,"wake_mac":null})");
  EXPECT_TRUE(power_report_from_json(written));
  nlohmann::json without_hot = written;
  without_hot.erase("hot");
  EXPECT_FALSE(power_report_from_json(without_hot));
  // A device running a job says so first, busy whatever its GPU shows.
  for (const bool gpu : {false, true}) {
    const PowerReport working = build_own_power_report({.gpu_busy = gpu, .job_running = true});
    EXPECT_EQ(working.busy_note, "already running a job");
    EXPECT_TRUE(working.busy_with_person);
  }
  EXPECT_FALSE(build_own_power_report({}).busy_note);
}

TEST(PowerReport, TheBusiestGpuDecides) {
  EXPECT_TRUE(gpu_output_is_busy("12\n57\n"));
  EXPECT_FALSE(gpu_output_is_busy("55\n"));
  EXPECT_FALSE(gpu_output_is_busy(""));
  EXPECT_FALSE(gpu_output_is_busy("NVIDIA-SMI has failed\n"));
}

TEST(PowerReport, WakeAddressesReadTheirTwelveDigits) {
  const auto a = parse_wake_mac("AA-BB-CC-DD-EE-FF");
  ASSERT_TRUE(a);
  EXPECT_EQ(parse_wake_mac("aabb.ccdd.eeff"), a);
  EXPECT_EQ(parse_wake_mac("aa:bb:cc:dd:ee:ff"), a);
  EXPECT_FALSE(parse_wake_mac("00:1A:2B:3C:4D"));
  EXPECT_EQ(parse_wake_mac("001a2b3c4d5e")->at(5), 0x5e);
}

class WakeInterfaces : public ::testing::Test {
 protected:
  void add(const std::string& name, const std::string& address, bool physical) {
    const auto folder = dir.path() / "net" / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "address") << address << "\n";
    if (physical) std::filesystem::create_directories(folder / "device");
  }
  void route(const std::string& default_interface) {
    std::ofstream(dir.path() / "route") << "Iface\tDestination\tGateway\n"
                                        << "eth9\t0000A8C0\t00000000\n"
                                        << default_interface << "\t00000000\t0101A8C0\n";
  }
  std::optional<std::string> found() { return find_local_wake_mac(dir.path() / "net", dir.path() / "route"); }
  sivo::testing::TempDir dir;
};

TEST_F(WakeInterfaces, OnlyAPhysicalInterfaceWithAMakersAddressWakesTheMachine) {
  add("lo", "00:00:00:00:00:00", false);
  add("br0", "02:11:22:33:44:55", false);
  add("veth1", "0a:00:00:00:00:01", false);
  add("wlan0", "36:00:00:00:00:09", true);  // randomised, locally administered
  EXPECT_EQ(found(), std::nullopt);
  add("eth1", "00:1b:00:00:00:02", true);
  add("eth0", "00:1a:00:00:00:01", true);
  EXPECT_EQ(found(), "00:1a:00:00:00:01");  // no default route: the lowest address
  route("eth1");
  EXPECT_EQ(found(), "00:1b:00:00:00:02");  // the default route's interface first
}

}  // namespace
}  // namespace sivo::mesh
