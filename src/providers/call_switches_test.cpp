#include "providers/call_switches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sivo::providers {
namespace {

using std::chrono::seconds;

TEST(ProviderReadTimeout, TheVariableItsFloorAndTheRequestTimeOutDecide) {
  struct Case {
    const char* name;
    std::optional<std::string> read, floor, request;
    seconds want;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, seconds(600)},
      {"a longer request time-out", std::nullopt, std::nullopt, "900", seconds(900)},
      {"the variable", "120", std::nullopt, "900", seconds(120)},
      {"under the floor", "5", std::nullopt, std::nullopt, seconds(60)},
      {"zero is unset", "0", std::nullopt, std::nullopt, seconds(600)},
      {"not a number", "soon", std::nullopt, std::nullopt, seconds(600)},
      {"a shorter floor", "1", "3", std::nullopt, seconds(3)},
      {"above the shorter floor", "5", "3", std::nullopt, seconds(5)},
      {"a floor above 60 stays 60", "5", "600", std::nullopt, seconds(60)},
      {"a floor of 0 is 1", "1", "0", std::nullopt, seconds(1)},
      {"a floor alone changes nothing", std::nullopt, "3", std::nullopt, seconds(600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnv env;
    if (c.read) env.set("SIVO_MODEL_READ_TIMEOUT_SECS", *c.read);
    if (c.floor) env.set("SIVO_MODEL_READ_TIMEOUT_FLOOR_SECS", *c.floor);
    if (c.request) env.set("SIVO_LLM_REQUEST_TIMEOUT_SECS", *c.request);
    EXPECT_EQ(provider_read_timeout(env), c.want);
    EXPECT_EQ(provider_http_client_config(env).read_timeout, c.want);
  }
}

}  // namespace
}  // namespace sivo::providers
