#include "lanes/main_lane_watchdog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sivo::lanes {
namespace {

// The window a failed generation is recorded with: the lane's own slots first, then the chat
// window override, then yarn_context_tokens held to the launch range, then the default.
TEST(MainLaneWatchdog, AFailedGenerationIsRecordedWithTheWindowTheLaneRan) {
  struct Case {
    const char* name;
    std::optional<uint32_t> slots;
    std::optional<std::string> override_window, yarn;
    uint32_t recorded;
  };
  const Case cases[] = {
      {"the slots answer", 40960, "65536", "4096", 40960},
      {"the chat window override", std::nullopt, "65536", "4096", 65536},
      {"an override below the range is not one", std::nullopt, "4000", "4096", 8192},
      {"yarn raised to the smallest window", std::nullopt, std::nullopt, "4096", 8192},
      {"yarn capped at the largest window", std::nullopt, std::nullopt, "2000000", 1048576},
      {"yarn within the range", std::nullopt, std::nullopt, " 131072 ", 131072},
      {"yarn of 0 is no setting", std::nullopt, std::nullopt, "0", 262144},
      {"yarn that is not a number", std::nullopt, std::nullopt, "big", 262144},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSettings settings;
    settings.chat_context_window_override = c.override_window;
    settings.yarn_context_tokens = c.yarn;
    EXPECT_EQ(failed_generation_context_window(c.slots, settings), c.recorded);
  }
}

}  // namespace
}  // namespace sivo::lanes
