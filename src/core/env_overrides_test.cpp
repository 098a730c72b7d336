#include "core/env_overrides.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sivo {
namespace {

// Listed names of the environment table: A, B, C, D of the case.
constexpr const char* kA = "SIVO_DISCOVERY_URL";
constexpr const char* kB = "SIVO_DEVICE_NAME";
constexpr const char* kC = "SIVO_PUBLIC_IP_URL";
constexpr const char* kD = "SIVO_TAILSCALE_URL";

TEST(EnvOverrides, RunTimeValuesReadBeforeTheBaseEnvironment) {
  const MapEnv base{{kA, "from base"}, {kB, "kept"}};
  EnvOverrides overrides;
  const LayeredEnv env(base, overrides);
  EXPECT_EQ(env.get(kA), "from base");
  overrides.set(kA, "set at run time");
  overrides.set(kC, "");
  EXPECT_EQ(env.get(kA), "set at run time");
  EXPECT_EQ(env.get(kB), "kept");
  EXPECT_EQ(env.get(kC), "");
  EXPECT_EQ(env.get(kD), std::nullopt);
}

// Through the overrides too, a name the table does not list is the base test environment's
// fault to report, and it throws.
TEST(EnvOverrides, AnUnlistedNameThrowsThroughTheLayers) {
  const MapEnv base{{"SIVO_NOT_IN_THE_TABLE", "x"}};
  EnvOverrides overrides;
  overrides.set("SIVO_NOT_IN_THE_TABLE", "y");
  const LayeredEnv env(base, overrides);
  EXPECT_THROW((void)env.get("SIVO_NOT_IN_THE_TABLE"), std::logic_error);
  EXPECT_EQ(env.get_named_by_user("SIVO_NOT_IN_THE_TABLE"), "y");
}

}  // namespace
}  // namespace sivo
