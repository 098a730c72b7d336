#include "core/env_overrides.h"

#include <gtest/gtest.h>

namespace sivo {
namespace {

TEST(EnvOverrides, RunTimeValuesReadBeforeTheBaseEnvironment) {
  const MapEnv base{{"A", "from base"}, {"B", "kept"}};
  EnvOverrides overrides;
  const LayeredEnv env(base, overrides);
  EXPECT_EQ(env.get("A"), "from base");
  overrides.set("A", "set at run time");
  overrides.set("C", "");
  EXPECT_EQ(env.get("A"), "set at run time");
  EXPECT_EQ(env.get("B"), "kept");
  EXPECT_EQ(env.get("C"), "");
  EXPECT_EQ(env.get("D"), std::nullopt);
}

}  // namespace
}  // namespace sivo
