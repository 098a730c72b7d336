// The line a self-extension tick leaves when it worked a task.
#include "background/self_extension_ticks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::background {
namespace {

using nlohmann::json;

TEST(SelfExtensionTicks, ATickThatWorkedATaskSaysWhichAndHowItWent) {
  EXPECT_EQ(self_extension_tick_line(json{{"ran", true}, {"attempt", {{"slug", "notes"}, {"built", true}}}}),
            "[self_extension] tick: notes - built");
  EXPECT_EQ(self_extension_tick_line(json{
                {"ran", true}, {"attempt", {{"slug", "music"}, {"built", false}, {"reason", "the self-test failed"}}}}),
            "[self_extension] tick: music - the self-test failed");
  EXPECT_EQ(self_extension_tick_line(json{{"ran", false}}), std::nullopt);
  EXPECT_EQ(self_extension_tick_line(json{{"ran", false}, {"reason", "a tick is already running"}}), std::nullopt);
}

}  // namespace
}  // namespace sivo::background
