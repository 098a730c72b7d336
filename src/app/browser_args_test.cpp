#include "app/browser_args.h"

#include <gtest/gtest.h>

namespace sivo::app {
namespace {

TEST(BrowserArgs, PreparesSwitches) {
  struct Case {
    const char* current;
    bool vm;
    const char* expected;
  };
  const Case cases[] = {
      {"", false, "--auto-accept-camera-and-microphone-capture"},
      {"", true, "--auto-accept-camera-and-microphone-capture --disable-gpu --disable-software-rasterizer"},
      {"--foo", false, "--foo --auto-accept-camera-and-microphone-capture"},
      {"--a --auto-accept-camera-and-microphone-capture --b", false,
       "--a --auto-accept-camera-and-microphone-capture --b"},
      {"--auto-accept-camera-and-microphone-capture", true,
       "--auto-accept-camera-and-microphone-capture --disable-gpu --disable-software-rasterizer"},
      {"--foo \xff\xfe", false, "--auto-accept-camera-and-microphone-capture"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prepare_browser_arguments(c.current, c.vm), c.expected) << "current='" << c.current << "'";
}

TEST(BrowserArgs, RecognisesVirtualMachines) {
  struct Case {
    const char* model;
    bool vm;
  };
  const Case cases[] = {
      {"VMware Virtual Platform", true},
      {"Standard PC (Q35 + ICH9, 2009) QEMU", true},
      {"innotek GmbH VirtualBox 1.2", true},
      {"Xen HVM domU", true},
      {"Microsoft Corporation HyperV", true},
      {"Surface Laptop", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_machine_model(c.model), c.vm) << c.model;
}

}  // namespace
}  // namespace sivo::app
